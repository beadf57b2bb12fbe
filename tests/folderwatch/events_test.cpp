// What the host receives for each kind of change, on real inotify, for a root registered with
// and without a trailing slash.
#include <sstream>

#include "watcher.h"

using namespace halvex_test;

namespace {

// Commands see the watched root as $R, a second registered folder as $P and a directory outside
// every tree as $O.
const std::vector<Case> kCases = {
    {"file created", "", {{": > $R/a.txt", {"CREATE 7 /a.txt null"}}}},
    {"file written", ": > $R/a.txt", {{"printf x >> $R/a.txt", {"MODIFY 7 /a.txt null"}}}},
    {"file deleted", ": > $R/a.txt", {{"rm $R/a.txt", {"DELETE 7 /a.txt null"}}}},
    {"directory created, then changed inside",
     "",
     {{"mkdir $R/sub", {"CREATE 7 /sub null"}}, {": > $R/sub/f", {"CREATE 7 /sub/f null"}}}},
    {"directory deleted with its contents",
     "mkdir $R/sub && : > $R/sub/f",
     {{"rm -r $R/sub", {"DELETE 7 /sub/f null", "DELETE 7 /sub null"}}}},
    {"file renamed", ": > $R/a.txt", {{"mv $R/a.txt $R/b.txt", {"MOVE 7 /a.txt/ /b.txt/"}}}},
    {"directory renamed, then changed inside",
     "mkdir -p $R/sub/deep",
     {{"mv $R/sub $R/sub2", {"MOVE 7 /sub/ /sub2/"}},
      {": > $R/sub2/deep/f", {"CREATE 7 /sub2/deep/f null"}}}},
    {"file moved out, reported at once",
     ": > $R/a.txt",
     {{"mv $R/a.txt $O/", {"DELETE 7 /a.txt/ null"}}}},
    {"file moved in", ": > $O/c.txt", {{"mv $O/c.txt $R/", {"CREATE 7 /c.txt null"}}}},
    {"directory moved in, then changed inside",
     "mkdir $O/d",
     {{"mv $O/d $R/", {"CREATE 7 /d null"}}, {": > $R/d/f", {"CREATE 7 /d/f null"}}}},
    {"file moved into another registered folder",
     ": > $R/a.txt",
     {{"mv $R/a.txt $P/", {"MOVE 7 /a.txt/ null", "CREATE 8 /a.txt null"}}}},
    {"directory moved into another registered folder, then changed inside",
     "mkdir $R/sub",
     {{"mv $R/sub $P/", {"MOVE 7 /sub/ null", "CREATE 8 /sub null"}},
      {": > $P/sub/f", {"CREATE 8 /sub/f null"}}}},
    {"move out followed at once by an unrelated move in",
     ": > $R/a.txt && : > $O/c.txt",
     {{"mv $R/a.txt $O/ && mv $O/c.txt $R/", {"DELETE 7 /a.txt/ null", "CREATE 7 /c.txt null"}}}},
    {"directory moved out, then changed outside",
     "mkdir -p $R/sub/deep",
     {{"mv $R/sub $O/", {"DELETE 7 /sub/ null"}},
      {": > $O/sub/f && : > $O/sub/deep/g && mkdir $O/sub/deep/h && rm $O/sub/f", {}}}},
    {"directory created and renamed at once, then changed inside",
     "",
     {{"mkdir $R/n && mv $R/n $R/m", {"CREATE 7 /n null", "MOVE 7 /n/ /m/"}},
      {": > $R/m/f", {"CREATE 7 /m/f null"}}}},
};

// The report as it reads for a root registered with a trailing slash: no leading "/".
std::string for_slashed_root(const std::string& report) {
  // "MOVE 7 /a.txt/ /b.txt/" becomes "MOVE 7 a.txt/ b.txt/": the slash at the end of a moved path
  // stays.
  std::istringstream in(report);
  std::string op, id, path, new_path;
  in >> op >> id >> path >> new_path;
  // The word null stands for a missing path and is kept whole; from a real path just the first
  // slash goes.
  auto cut = [](const std::string& p) { return p != "null" && p[0] == '/' ? p.substr(1) : p; };
  return op + " " + id + " " + cut(path) + " " + cut(new_path);
}

class EventsTest : public WatcherTest {};

// Runs the whole table twice, once for each form of root. The expected reports of a case gather in
// one list that is compared in full at the end, so an extra, doubled or misplaced report fails
// just as a missing one does.
TEST_F(EventsTest, WhatTheHostReceives) {
  for (const bool slash : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.change) + (slash ? ", root with trailing slash" : ""));
      // Made inside the loop, so that each case starts from an empty tree.
      TempDir top("halvex-events");
      // Put in front of each command to give $R, $P and $O their values. All three are siblings
      // under `top`, so $O lies in neither registered folder.
      const std::string vars =
          "R='" + top / "Docs" + "' P='" + top / "Other" + "' O='" + top / "out" + "'; ";
      run(vars + "mkdir \"$R\" \"$P\" \"$O\"");
      // Runs before the folders are added, so its changes are not among the expected reports.
      if (!c.setup.empty()) run(vars + c.setup);
      const std::string tail = slash ? "/" : "";
      // The ids 7 and 8 tell the two roots apart in the reports: a move from $R to $P shows as a
      // MOVE for 7 and a CREATE for 8.
      ASSERT_TRUE(add_folder(top / "Docs" + tail, 7));
      ASSERT_TRUE(add_folder(top / "Other" + tail, 8));
      std::vector<std::string> expected;
      for (const Step& step : c.steps) {
        run(vars + step.command);
        for (const std::string& report : step.reports) {
          expected.push_back(slash ? for_slashed_root(report) : report);
          // The next step waits for this report, so a file is written into a new directory only
          // after the directory itself was reported. A failed EXPECT goes on, which lets the
          // folders be removed below and the remaining cases run.
          EXPECT_TRUE(await_line(expected.back())) << expected.back();
        }
      }
      // Events arrive in order: once the marker is in, nothing else can be on its way.
      write_file(top / "Docs/zz-marker");
      // This is also what tests a step with no reports, such as changes in a directory that was
      // moved out: a stray line would stand before the marker in the list.
      expected.push_back(slash ? "CREATE 7 zz-marker null" : "CREATE 7 /zz-marker null");
      EXPECT_TRUE(await_line(expected.back()));
      EXPECT_EQ(take_lines(), expected);
      // The next case registers the same ids again, so both have to go first.
      EXPECT_TRUE(remove_folder(7));
      EXPECT_TRUE(remove_folder(8));
    }
  }
}

}  // namespace
