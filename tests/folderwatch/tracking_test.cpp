// The watcher keeps track of directories whatever the user does to them: they leave and come
// back, are renamed over others or exchanged with them, change while events are lost, cannot be
// watched, or take the folder's root away. Each case checks the reports and that later events
// below the directories arrive with their right paths.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "notify.h"
#include "watcher.h"

extern "C" jboolean Java_com_halvex_folderwatcher_LinuxFolderWatcher_init(JNIEnv*, jobject,
                                                                          jstring);

using namespace halvex_test;

namespace {

// Commands see the watched root as $W, a second registered folder as $B and a directory outside
// every tree as $U. "exchange X Y" swaps the two paths atomically; "add N DIR" registers DIR as
// folder N, and "remove N = R" unregisters folder N, which must return R (0 or 1).
const std::vector<Case> kCases = {
    {"directory moved out, back under another name, then changed inside",
     "mkdir -p $W/a/b",
     {{"mv $W/a $U/a", {"DELETE 7 /a/ null"}},
      {"mv $U/a $W/a2", {"CREATE 7 /a2 null"}},
      {": > $W/a2/b/x", {"CREATE 7 /a2/b/x null"}}}},
    {"directory moved out and back at once, then changed inside",
     "mkdir -p $W/a/b",
     {{"mv $W/a $U/a && mv $U/a $W/a2", {"DELETE 7 /a/ null", "CREATE 7 /a2 null"}},
      {": > $W/a2/b/x", {"CREATE 7 /a2/b/x null"}}}},
    {"directory moved out and back under the same name",
     "mkdir -p $W/a/b",
     {{"mv $W/a $U/a", {"DELETE 7 /a/ null"}},
      {"mv $U/a $W/a", {"CREATE 7 /a null"}},
      {": > $W/a/b/x", {"CREATE 7 /a/b/x null"}}}},
    {"directory moved out, then into another folder",
     "mkdir -p $W/e/b",
     {{"mv $W/e $U/e", {"DELETE 7 /e/ null"}},
      {"mv $U/e $B/e", {"CREATE 8 /e null"}},
      {": > $B/e/b/x", {"CREATE 8 /e/b/x null"}},
      {": > $U/e-left-behind", {}}}},
    {"directory renamed over an empty one",
     "mkdir -p $W/a/sub $W/b",
     {{"mv -T $W/a $W/b", {"MOVE 7 /a/ /b/"}},
      {": > $W/b/x", {"CREATE 7 /b/x null"}},
      {": > $W/b/sub/y", {"CREATE 7 /b/sub/y null"}}}},
    {"directory moved in over an empty one",
     "mkdir -p $U/a/sub $W/b",
     {{"mv -T $U/a $W/b", {"CREATE 7 /b null"}}, {": > $W/b/sub/y", {"CREATE 7 /b/sub/y null"}}}},
    {"two directories exchanged",
     "mkdir -p $W/a/asub $W/b/bsub",
     {{"exchange $W/a $W/b", {"MOVE 7 /a/ /b/", "MOVE 7 /b/ /a/"}},
      {": > $W/b/asub/f", {"CREATE 7 /b/asub/f null"}},
      {": > $W/a/bsub/g", {"CREATE 7 /a/bsub/g null"}}}},
    {"directory deleted and made again under the same name",
     "mkdir -p $W/d/old",
     {{"rm -r $W/d", {"DELETE 7 /d/old null", "DELETE 7 /d null"}},
      {"mkdir $W/d", {"CREATE 7 /d null"}},
      {"mkdir $W/d/sub", {"CREATE 7 /d/sub null"}},
      {": > $W/d/sub/y", {"CREATE 7 /d/sub/y null"}}}},
    {"registered root inside another folder moved away",
     "mkdir -p $W/in/s",
     {{"add 9 $W/in", {}},
      {"mv $W/in $U/in", {"DELETE 9 / null", "SCAN 9"}},
      {": > $U/in/s/x && mkdir $W/in && : > $W/in/y", {}},
      {"remove 9 = 0", {}},
      {": > $W/in/z", {"CREATE 7 /in/z null"}}}},
    {"registered root inside another folder deleted",
     "mkdir -p $W/in/s",
     {{"add 9 $W/in", {}},
      {"rm -r $W/in", {"DELETE 9 /s null", "DELETE 9  null", "SCAN 9"}},
      {"remove 9 = 0", {}},
      {"remove 9 = 0", {}}}},
    {"registered root outside every other folder deleted",
     "mkdir -p $U/r",
     {{"add 9 $U/r", {}}, {"rm -r $U/r", {"SCAN 9"}}, {"remove 9 = 0", {}}}},
};

void exchange_paths(const std::string& a, const std::string& b) {
  ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << a << " <-> " << b;
}

class TrackingTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    vars = "W='" + top / "W" + "' B='" + top / "B" + "' U='" + top / "U" + "'; ";
    run(vars + "mkdir \"$W\" \"$B\" \"$U\"");
  }

  void perform(const std::string& command) {
    const std::string verb = command.substr(0, command.find(' '));
    if (verb != "exchange" && verb != "add" && verb != "remove") return run(vars + command);
    std::string a, b, c;
    std::istringstream(sh_output(vars + "echo " + command.substr(verb.size()))) >> a >> b >> c;
    if (verb == "exchange") {
      exchange_paths(a, b);
    } else if (verb == "add") {
      EXPECT_TRUE(add_folder(b, std::stoi(a))) << command;
    } else {
      EXPECT_EQ(remove_folder(std::stoi(a)), c == "1") << command;
    }
  }

  // Runs the steps, waiting for each step's reports, then a marker in folder 8 that must come
  // last: nothing else was reported on the way.
  void expect_steps(const std::vector<Step>& steps, std::vector<std::string> expected = {}) {
    for (const Step& step : steps) {
      perform(step.command);
      for (const std::string& report : step.reports) {
        expected.push_back(report);
        EXPECT_TRUE(await_line(report)) << report;
      }
    }
    const std::string marker = "zz-marker" + std::to_string(++markers);
    write_file(top / ("B/" + marker));
    expected.push_back("CREATE 8 /" + marker + " null");
    EXPECT_TRUE(await_line(expected.back()));
    EXPECT_EQ(take_lines(), expected);
  }

  // Registers both folders and holds the monitor inside the callback of a first report, until
  // "release".
  void register_and_hold() {
    ASSERT_TRUE(add_folder(top / "W", 7));
    ASSERT_TRUE(add_folder(top / "B", 8));
    recorder_call("holdNext");
    write_file(top / "W/first");
    ASSERT_TRUE(await_line("CREATE 7 /first null"));
  }

  TempDir top{"halvex-tracking"};
  std::string vars;
  int markers = 0;
};

TEST_F(TrackingTest, DirectoriesAreFollowedWhereverTheyGo) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.change);
    run(vars + "rm -rf \"$W\"/* \"$B\"/* \"$U\"/*");
    if (!c.setup.empty()) run(vars + c.setup);
    ASSERT_TRUE(add_folder(top / "W", 7));
    ASSERT_TRUE(add_folder(top / "B", 8));
    expect_steps(c.steps);
    EXPECT_TRUE(remove_folder(7));
    EXPECT_TRUE(remove_folder(8));
  }
}

// A watched directory moves into a directory made a moment before, which the monitor, held
// inside a callback, has not watched yet: the move's other side is never seen, and the walk of
// the new directory is what finds it again.
TEST_F(TrackingTest, DirectoryMovedIntoANewDirectoryBeforeItIsWatchedIsFollowed) {
  run(vars + "mkdir -p $B/d/sub");
  ASSERT_NO_FATAL_FAILURE(register_and_hold());
  run(vars + "mkdir $W/c && mv $B/d $W/c/d && : > $W/c/d/sub/y");
  recorder_call("release");
  expect_steps({{": > $W/c/d/sub/z", {"CREATE 7 /c/d/sub/z null"}}},
               {"CREATE 7 /first null", "CREATE 7 /c null", "DELETE 8 /d/ null",
                "CREATE 7 /c/d/sub/y null"});
}

// A directory made in a watched one that is then renamed, and whose name another directory
// takes, before the monitor, held inside a callback, gets to the creation: the new directory is
// watched where its parent went, and nothing is placed under the wrong parent.
TEST_F(TrackingTest, DirectoryMadeInOneThatMovesOnIsWatchedWhereItWent) {
  run(vars + "mkdir -p $W/p $W/r/new");
  ASSERT_NO_FATAL_FAILURE(register_and_hold());
  run(vars + "mkdir $W/p/new && mv $W/p $W/q && mv $W/r $W/p");
  recorder_call("release");
  // A file made in q/new before the monitor has watched it has no event of its own (the host
  // scans the directory on its creation): the changes below wait until both moves are reported.
  ASSERT_TRUE(await_line("MOVE 7 /r/ /p/"));
  expect_steps(
      {{": > $W/q/new/f", {"CREATE 7 /q/new/f null"}},
       {": > $W/p/new/g", {"CREATE 7 /p/new/g null"}}},
      {"CREATE 7 /first null", "CREATE 7 /p/new null", "MOVE 7 /p/ /q/", "MOVE 7 /r/ /p/"});
}

// A directory made in a watched one moves into another folder, and a second one made under the
// same name is what the walk of the first creation finds. The second then leaves too, before
// the monitor, held inside a callback, gets to the first one's move: the events alone would take
// the second for the one that moved. With the second one's creation right behind the move, the
// events tell which one moved; with more events between them than the monitor looks ahead, they
// cannot, and the host is told to rescan both ends.
TEST_F(TrackingTest, DirectoryThatTookAMovedOnesNameIsNotTakenForIt) {
  for (const int between : {0, 100}) {
    SCOPED_TRACE(std::to_string(between) + " files made between");
    run(vars + "rm -rf \"$W\"/* \"$B\"/* \"$U\"/*");
    ASSERT_NO_FATAL_FAILURE(register_and_hold());
    std::vector<std::string> expected = {"CREATE 7 /first null", "CREATE 7 /b null",
                                         "MOVE 7 /b/ null", "CREATE 8 /b null"};
    if (between > 0) expected.insert(expected.end(), {"SCAN 7 /b", "SCAN 8 /b"});
    std::string files;
    for (int i = 0; i < between; ++i) {
      files += " $W/f" + std::to_string(i);
      expected.push_back("CREATE 7 /f" + std::to_string(i) + " null");
    }
    expected.insert(expected.end(), {"CREATE 7 /b null", "DELETE 7 /b/ null"});
    run(vars + "mkdir $W/b && mv $W/b $B/b" + (files.empty() ? "" : " && touch" + files) +
        " && mkdir $W/b");
    recorder_hold_on("CREATE 7 /b null");
    recorder_call("release");
    ASSERT_TRUE(await_line("CREATE 7 /b null"));
    run(vars + "mv $W/b $U/b");
    recorder_call("release");
    // Reported once the move is handled and the moved directory is watched where it went; a
    // file made there before that has no event of its own.
    ASSERT_TRUE(await_line("CREATE 8 /b null"));
    expect_steps({{": > $B/b/f", {"CREATE 8 /b/f null"}}, {": > $U/b/g", {}}}, expected);
    EXPECT_TRUE(remove_folder(7));
    EXPECT_TRUE(remove_folder(8));
  }
}

// As above with too many events between for them to tell, and the moved directory went into
// the one taken for it, which then moved on: the tree is checked against the disk, and the host
// rescans the subtrees that the tree had wrong.
TEST_F(TrackingTest, MoveIntoTheDirectoryTakenForTheMovedOneIsFollowed) {
  run(vars + "mkdir -p $W/y/c");
  testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(register_and_hold());
  std::string files;
  for (int i = 0; i < 100; ++i) files += " $W/f" + std::to_string(i);
  run(vars + "mkdir $W/b && mv $W/b $W/y/c/r && touch" + files + " && mv $W/y $W/b");
  recorder_hold_on("CREATE 7 /b null");
  recorder_call("release");
  ASSERT_TRUE(await_line("CREATE 7 /b null"));
  run(vars + "mv $W/b $W/z");
  recorder_call("release");
  ASSERT_TRUE(await_line("MOVE 7 /b/ /z/"));
  std::vector<std::string> scans;
  for (const std::string& line : take_lines()) {
    if (line.rfind("SCAN ", 0) == 0) scans.push_back(line);
  }
  // Subtrees of the folder whose tree went out of date; the other folder is not told.
  EXPECT_FALSE(scans.empty());
  for (const std::string& scan : scans) EXPECT_EQ(scan.rfind("SCAN 7 /", 0), 0u) << scan;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expect_steps(
      {{": > $W/z/c/r/f", {"CREATE 7 /z/c/r/f null"}}, {": > $W/z/c/g", {"CREATE 7 /z/c/g null"}}});
}

int max_queued_events() {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int n = 16384;
  limit >> n;
  return n;
}

// The monitor is held inside a callback while directories change and more events than the
// kernel queues arrive; afterwards the host is told to rescan, and the watches follow the tree
// as it is then.
TEST_F(TrackingTest, AfterLostEventsTheWatchesFollowTheTreeAsItIs) {
  run(vars + "mkdir -p $W/d/dsub $W/m $W/r/old $W/many");
  ASSERT_NO_FATAL_FAILURE(register_and_hold());
  const int n = max_queued_events() + 100;
  for (int i = 0; i < n; ++i) write_file(top / ("W/many/f" + std::to_string(i)));
  run(vars + "mv $W/d $W/e && mv $W/m $U/m && rm -rf $W/r && mkdir -p $W/r/sub");
  recorder_call("release");
  ASSERT_TRUE(await_line("SCAN 7"));
  ASSERT_TRUE(await_line("SCAN 8"));
  take_lines();
  expect_steps({{": > $W/e/x", {"CREATE 7 /e/x null"}},
                {": > $W/e/dsub/x", {"CREATE 7 /e/dsub/x null"}},
                {": > $U/m/z", {}},
                {": > $W/r/x", {"CREATE 7 /r/x null"}},
                {": > $W/r/sub/y", {"CREATE 7 /r/sub/y null"}}});
}

// Paths longer than the kernel takes in one piece are watched all the same. The tree is made
// through directory descriptors, since no path to its bottom can be used.
TEST_F(TrackingTest, DirectoriesBelowTheLongestPathAreWatched) {
  const std::string name(200, 'n');
  std::string relative;
  int dir = open((top / "W").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 24 && dir >= 0; ++i) {
    mkdirat(dir, name.c_str(), 0755);
    const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = next;
    relative += "/" + name;
  }
  ASSERT_GE(dir, 0);
  ASSERT_GT((top / "W" + relative).size(), 4096u);
  ASSERT_TRUE(add_folder(top / "W", 7));
  ASSERT_TRUE(add_folder(top / "B", 8));
  close(openat(dir, "f", O_WRONLY | O_CREAT, 0644));
  ASSERT_EQ(mkdirat(dir, "sub", 0755), 0);
  EXPECT_TRUE(await_line("CREATE 7 " + relative + "/sub null"));
  close(openat(dir, "sub/g", O_WRONLY | O_CREAT, 0644));
  close(dir);
  expect_steps({}, {"CREATE 7 " + relative + "/f null", "CREATE 7 " + relative + "/sub null",
                    "CREATE 7 " + relative + "/sub/g null"});
}

// The root is deleted, or moved away: the host is told to rescan once and learns why on stderr;
// nothing more comes from that folder, even when its path is made again, and removing it finds
// no watch to remove.
TEST_F(TrackingTest, VanishedRootIsToldAndThenSilent) {
  for (const char* removal : {"rm -rf $W", "mv $W $U/W"}) {
    SCOPED_TRACE(removal);
    run(vars + "rm -rf \"$W\" \"$U\"/* && mkdir -p $W/s");
    ASSERT_TRUE(add_folder(top / "W", 7));
    ASSERT_TRUE(add_folder(top / "B", 8));
    testing::internal::CaptureStderr();
    perform(removal);
    EXPECT_TRUE(await_line("SCAN 7"));
    perform("mkdir -p $W/s && touch $W/new && (touch $U/W/old 2>/dev/null || true)");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(said, std::regex("folder 7.*deleted or moved away"))) << said;
    std::vector<std::string> lines = take_lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("DELETE 7 /s", 0) == 0; }),
                lines.end());
    EXPECT_EQ(lines, std::vector<std::string>{"SCAN 7"});
    expect_steps({{": > $W/s/later", {}}});
    EXPECT_FALSE(remove_folder(7));
  }
}

[[noreturn]] void fail(const char* step) {
  fprintf(stderr, "failed: %s (%s)\n", step, strerror(errno));
  std::_Exit(1);
}

void set_watch_limit(int limit) {
  if (!(std::ofstream("/proc/sys/user/max_inotify_watches") << limit)) fail("limit");
}

// Enters a user namespace of its own, where the watch limit can be lowered for this process
// alone.
void enter_user_namespace() {
  if (unshare(CLONE_NEWUSER) != 0) fail("unshare");
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 0 1";
  std::ofstream("/proc/self/gid_map") << "0 0 1";
}

// There, starts a watcher with a recorder.
void start_at_watch_limit(int limit) {
  enter_user_namespace();
  set_watch_limit(limit);
  vm();
  install_recorder();
  if (!watcher_init()) fail("init");
}

[[noreturn]] void with_watch_limit(int limit, const std::string& top) {
  start_at_watch_limit(limit);
  // A tree with more directories than the limit: refused, and said why.
  if (sh("mkdir -p " + top + "/big/d1 " + top + "/big/d2 " + top + "/big/d3 " + top + "/big/d4 " +
         top + "/big/d5 " + top + "/big/d6 " + top + "/small") != 0) {
    fail("mkdir");
  }
  if (add_folder(top + "/big", 1)) fail("refusal");
  if (!remove_folder(1)) fail("removal");
  // A folder that fits, then grows past the limit: the host is told to rescan.
  if (!add_folder(top + "/small", 2)) fail("small folder");
  if (sh("mkdir " + top + "/small/n && mkdir " + top + "/small/n/a " + top + "/small/n/b " + top +
         "/small/n/c " + top + "/small/n/d " + top + "/small/n/e " + top + "/small/n/f") != 0) {
    fail("growth");
  }
  if (!await_line("SCAN 2")) fail("rescan");
  watcher_shutdown();
  std::_Exit(0);
}

TEST(WatchLimit, RefusedTreeAndOutgrownFolderAreTold) {
  TempDir top("halvex-limit");
  EXPECT_EXIT(with_watch_limit(6, top.path()), ::testing::ExitedWithCode(0),
              "raise the sysctl fs.inotify.max_user_watches");
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The watches that this process holds now.
int watches_held() {
  return std::stoi(
      sh_output("cat /proc/self/fdinfo/* 2>/dev/null | grep -c '^inotify wd:' || true"));
}

// Twelve directories made in a watched one in one burst, eight of them past the limit: one
// rescan and one line on stderr for the folder. Once a tree of nine directories is removed, the
// eight missed directories are watched.
[[noreturn]] void burst_past_watch_limit(const std::string& top) {
  start_at_watch_limit(1000);
  const std::string w = top + "/w";
  if (sh("mkdir -p " + w + "/n && cd " + w +
         " && mkdir -p spare/s0 spare/s1 spare/s2 spare/s3 spare/s4 spare/s5 spare/s6 spare/s7") !=
      0)
    fail("setup");
  set_watch_limit(watches_held() + 11 + 4);  // the tree as it is, and four more
  if (!add_folder(w, 3)) fail("folder");
  recorder_call("holdNext");
  write_file(w + "/first");
  if (!await_line("CREATE 3 /first null")) fail("first");
  testing::internal::CaptureStderr();
  if (sh("cd " + w + "/n && mkdir d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 d10 d11") != 0) fail("mkdir");
  recorder_call("release");
  write_file(w + "/marker");
  if (!await_line("CREATE 3 /marker null")) fail("marker");
  const std::string said = testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = take_lines();
  const size_t told = static_cast<size_t>(std::count(said.begin(), said.end(), '\n'));
  const size_t scans = count_of(lines, "SCAN 3");
  if (told != 1 || scans != 1 || said.find("watch limit") == std::string::npos) {
    // On stdout: the death test keeps only what comes on stderr before the capture.
    printf("%zu rescans, %zu lines on stderr:\n%s", scans, told, said.c_str());
    fflush(stdout);
    std::_Exit(1);
  }
  if (sh("rm -r " + w + "/spare") != 0) fail("rm");
  for (int i = 4; i < 12; ++i) {
    const std::string dir = "/n/d" + std::to_string(i), file = dir + "/f";
    // Watched once the host is told to rescan it: it may have changed while it was not.
    if (!await_line("SCAN 3 " + dir, 3000)) {
      fprintf(stderr, "no rescan of %s once watches were released\n", dir.c_str());
      for (const auto& line : take_lines()) fprintf(stderr, "%s\n", line.c_str());
      std::_Exit(1);
    }
    write_file(w + file);
    if (!await_line("CREATE 3 " + file + " null", 3000)) {
      fprintf(stderr, "not watched once watches were released: %s\n", file.c_str());
      std::_Exit(1);
    }
  }
  watcher_shutdown();
  std::_Exit(0);
}

TEST(WatchLimit, MissedDirectoriesAreToldOnceAndWatchedOnceWatchesAreReleased) {
  TempDir top("halvex-limit");
  EXPECT_EXIT(burst_past_watch_limit(top.path()), ::testing::ExitedWithCode(0), "");
}

// Whether the host class without the narrow request recorded `line`; forgets it and all before.
bool whole_host_saw(const std::string& line) {
  const LocalRef<jstring> text(env(), java_string(line.c_str()));
  return call_static_bool("com/halvex/folderwatcher/FolderWatcher", "awaitLine",
                          "(Ljava/lang/String;J)Z", text.get(), static_cast<jlong>(3000));
}

// A host class without ForceScanPath gets ForceScan where the narrow request would name a
// subtree: here, a directory that the limit kept out and that is watched once watches are
// released.
[[noreturn]] void narrow_request_to_a_whole_host(const std::string& top) {
  enter_user_namespace();
  vm(WHOLE_HOST_CLASSPATH);
  const LocalRef<jstring> unused(env(), java_string("unused"));
  if (!Java_com_halvex_folderwatcher_LinuxFolderWatcher_init(env(), nullptr, unused.get())) {
    fail("init");
  }
  const std::string w = top + "/w";
  if (sh("mkdir -p " + w + "/n " + w + "/spare/s0 " + w + "/spare/s1") != 0) fail("setup");
  set_watch_limit(watches_held() + 5);  // the tree as it is
  if (addFolder(w.c_str(), 3) == 0) fail("folder");
  if (sh("mkdir " + w + "/n/d") != 0) fail("mkdir");
  if (!whole_host_saw("SCAN 3")) fail("rescan at the limit");
  if (sh("rm -r " + w + "/spare") != 0) fail("rm");
  if (!whole_host_saw("SCAN 3")) fail("rescan once watched");
  write_file(w + "/n/d/f");
  if (!whole_host_saw("0 3 /n/d/f")) fail("create");
  if (!take_jni_warnings().empty()) fail("JNI warnings");
  monitorStop();
  std::_Exit(0);
}

TEST(WatchLimit, HostWithoutTheNarrowRequestGetsAWholeRescan) {
  TempDir top("halvex-limit");
  EXPECT_EXIT(narrow_request_to_a_whole_host(top.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
