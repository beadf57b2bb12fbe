// The registry: ids as registered, relative and nested roots, whole-component matching, and the
// edges of registering and unregistering.
#include <unistd.h>

#include <climits>

#include "watcher.h"

using namespace halvex_test;

namespace {

class RegistryTest : public WatcherTest {
 protected:
  // Creates `file` and waits for the marker report that must follow everything before it.
  void expect_reports(const std::vector<std::string>& expected, const std::string& marker_file,
                      const std::string& marker_report) {
    write_file(marker_file);
    EXPECT_TRUE(await_line(marker_report)) << marker_report;
    std::vector<std::string> want = expected;
    want.push_back(marker_report);
    EXPECT_EQ(take_lines(), want);
  }
  TempDir top{"halvex-registry"};
};

TEST_F(RegistryTest, IdsAreRelayedExactlyAsRegistered) {
  const std::vector<jlong> ids = {-1, LLONG_MIN, LLONG_MAX, 0, 5};
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string root = top / ("r" + std::to_string(i));
    run("mkdir '" + root + "'");
    ASSERT_TRUE(add_folder(root, ids[i]));
    const std::string report = "CREATE " + std::to_string(ids[i]) + " /f null";
    write_file(root + "/f");
    EXPECT_TRUE(await_line(report)) << report;
  }
  EXPECT_EQ(take_lines().size(), ids.size());
}

TEST_F(RegistryTest, RelativeRootsAreCutAsRegistered) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string up;
  for (const char* p = cwd; *p != 0; ++p) {
    if (*p == '/' && p[1] != 0) up += "../";
  }
  const std::string relative = up + top.path().substr(1) + "/rel";
  run("mkdir '" + top / "rel" + "'");
  ASSERT_TRUE(add_folder(relative, 3));
  expect_reports({}, top / "rel/f", "CREATE 3 /f null");
  ASSERT_TRUE(add_folder(relative + "/", 3));
  expect_reports({}, top / "rel/g", "CREATE 3 g null");
}

// The entry stays although its directory could not be watched; once the directory appears
// inside another watched tree its own root matches, with the empty relative path.
TEST_F(RegistryTest, MissingRootStaysRegisteredAndMatchesWhenCreated) {
  ASSERT_TRUE(add_folder(top.path(), 1));
  EXPECT_FALSE(add_folder(top / "later", 2));
  run("mkdir '" + top / "later" + "'");
  EXPECT_TRUE(await_line("CREATE 2  null"));
  expect_reports({"CREATE 2  null"}, top / "later/f", "CREATE 2 /f null");
}

TEST_F(RegistryTest, IdRegisteredTwiceKeepsTheSecondRoot) {
  run("mkdir '" + top / "a" + "' '" + top / "b" + "'");
  ASSERT_TRUE(add_folder(top / "a", 5));
  ASSERT_TRUE(add_folder(top / "b", 5));
  write_file(top / "a/lost");
  expect_reports({}, top / "b/f", "CREATE 5 /f null");
}

TEST_F(RegistryTest, RemovedFolderIsForgotten) {
  run("mkdir -p '" + top / "a/sub" + "' '" + top / "b" + "'");
  ASSERT_TRUE(add_folder(top / "a", 5));
  ASSERT_TRUE(add_folder(top / "b", 6));
  EXPECT_TRUE(remove_folder(5));
  EXPECT_FALSE(remove_folder(5));
  EXPECT_FALSE(remove_folder(77));
  write_file(top / "a/lost");
  write_file(top / "a/sub/lost");
  expect_reports({}, top / "b/f", "CREATE 6 /f null");
}

// /data/a holds /data/a/x but not /data/ab/x.
TEST_F(RegistryTest, RootsMatchWholeComponents) {
  run("mkdir '" + top / "a" + "'");
  ASSERT_TRUE(add_folder(top.path(), 1));
  ASSERT_TRUE(add_folder(top / "a", 2));
  run("mkdir '" + top / "ab" + "'");
  EXPECT_TRUE(await_line("CREATE 1 /ab null"));
  write_file(top / "ab/x");
  EXPECT_TRUE(await_line("CREATE 1 /ab/x null"));
  expect_reports({"CREATE 1 /ab null", "CREATE 1 /ab/x null"}, top / "a/y", "CREATE 2 /y null");
}

TEST_F(RegistryTest, NestedRootsReportToTheMostSpecificAndSurviveEachOther) {
  const std::string outer = top / "A", inner = top / "A/in";
  run("mkdir -p '" + inner + "'");
  ASSERT_TRUE(add_folder(outer, 1));
  ASSERT_TRUE(add_folder(inner, 2));
  write_file(inner + "/f");
  EXPECT_TRUE(await_line("CREATE 2 /f null"));
  run("mv '" + inner + "/f' '" + outer + "/h'");
  EXPECT_TRUE(await_line("CREATE 1 /h null"));
  run("mv '" + outer + "/h' '" + inner + "/g'");
  expect_reports({"CREATE 2 /f null", "MOVE 2 /f/ null", "CREATE 1 /h null", "MOVE 1 /h/ null",
                  "CREATE 2 /g null"},
                 outer + "/m", "CREATE 1 /m null");
  // The outer folder still needs the watches of the inner one, and the other way round.
  EXPECT_TRUE(remove_folder(2));
  expect_reports({}, inner + "/k", "CREATE 1 /in/k null");
  ASSERT_TRUE(add_folder(inner, 2));
  EXPECT_TRUE(remove_folder(1));
  write_file(outer + "/lost");
  expect_reports({}, inner + "/z", "CREATE 2 /z null");
}

}  // namespace
