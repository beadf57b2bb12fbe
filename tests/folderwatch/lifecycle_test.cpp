// Starting and stopping the watcher, the relay's edges, and a host that cannot be reached.
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "notify.h"
#include "watcher.h"

extern "C" {
// The JNI entry points, declared here so that start_against can call them as plain functions, with
// no Java object.
jboolean Java_com_halvex_folderwatcher_LinuxFolderWatcher_init(JNIEnv*, jobject, jstring);
jboolean Java_com_halvex_folderwatcher_LinuxFolderWatcher_shutdown(JNIEnv*, jobject);
jboolean Java_com_halvex_folderwatcher_LinuxFolderWatcher_addFolder(JNIEnv*, jobject, jstring,
                                                                    jlong);
}

using namespace halvex_test;
using Clock = std::chrono::steady_clock;

namespace {

class LifecycleTest : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    install_recorder();
  }
  void TearDown() override {
    // Stops the watcher before the recorded lines are taken, so neither reaches the next test.
    // Tests that have already shut it down end here too, which works because a repeated shutdown
    // is harmless.
    watcher_shutdown();
    take_lines();
    JvmTest::TearDown();
  }
  TempDir top{"halvex-lifecycle"};
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// With nothing running, shutdown still succeeds, even twice in a row, while adding or removing a
// folder is refused.
TEST_F(LifecycleTest, ShutdownWithoutMonitorIsTrueAndRegistryIsClosed) {
  EXPECT_TRUE(watcher_shutdown());
  EXPECT_TRUE(watcher_shutdown());
  EXPECT_FALSE(add_folder(top.path(), 1));
  EXPECT_FALSE(remove_folder(1));
}

TEST_F(LifecycleTest, ShutdownEndsTheMonitorWithinASecondWithoutEvents) {
  ASSERT_TRUE(watcher_init());
  ASSERT_TRUE(add_folder(top.path(), 1));
  const auto start = Clock::now();
  EXPECT_TRUE(watcher_shutdown());
  // The bound is half a second above the one in the test's name, as thread scheduling can add to
  // the wait.
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_FALSE(add_folder(top.path(), 1));
}

TEST_F(LifecycleTest, InitTwiceKeepsTheMonitorAndItsFolders) {
  ASSERT_TRUE(watcher_init());
  ASSERT_TRUE(add_folder(top.path(), 1));
  // Folder 1 is not added again, so the two reports below show that it survived; a second monitor
  // beside the first would show as doubled lines.
  ASSERT_TRUE(watcher_init());
  write_file(top / "f");
  ASSERT_TRUE(await_line("CREATE 1 /f null"));
  write_file(top / "g");
  ASSERT_TRUE(await_line("CREATE 1 /g null"));
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"CREATE 1 /f null", "CREATE 1 /g null"}));
}

TEST_F(LifecycleTest, NoCallbackOnceShutdownHasReturned) {
  ASSERT_TRUE(watcher_init());
  ASSERT_TRUE(add_folder(top.path(), 1));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // The names repeat after 500 files, so the directory stays bounded however long the loop runs.
    for (int i = 0; writing; ++i) write_file(top / ("f" + std::to_string(i % 500)));
  });
  // Waits until the monitor is known to be relaying. From here to the join the checks are EXPECT,
  // since an early return would destroy a joinable thread and end the process.
  EXPECT_TRUE(await_count(1));
  const auto start = Clock::now();
  EXPECT_TRUE(watcher_shutdown());
  EXPECT_LT(seconds_since(start), 1.5);
  // Reports made before shutdown returned are allowed, so they are cleared before the wait for
  // late ones.
  take_lines();
  EXPECT_FALSE(await_count(1, 500));  // a late report would show within this bound
  writing = false;
  writer.join();
}

TEST_F(LifecycleTest, InitAfterShutdownStartsAfreshWithAnEmptyTable) {
  run("mkdir '" + top / "old" + "' '" + top / "new" + "'");
  ASSERT_TRUE(watcher_init());
  ASSERT_TRUE(add_folder(top / "old", 1));
  ASSERT_TRUE(watcher_shutdown());
  ASSERT_TRUE(watcher_init());
  EXPECT_FALSE(remove_folder(1));
  ASSERT_TRUE(add_folder(top / "new", 2));
  // Written before new/g: if the old folder were still watched, its line would belong in the list
  // compared below.
  write_file(top / "old/f");
  write_file(top / "new/g");
  EXPECT_TRUE(await_line("CREATE 2 /g null"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{"CREATE 2 /g null"});
}

TEST_F(LifecycleTest, ShutdownFromInsideACallbackStopsAfterIt) {
  ASSERT_TRUE(watcher_init());
  ASSERT_TRUE(add_folder(top.path(), 1));
  // Makes the recorder shut the watcher down while it is handling a report; "shutdown true" is the
  // line that carries the result.
  recorder_flag("setShutdownInside", true);
  write_file(top / "f");
  ASSERT_TRUE(await_line("shutdown true"));
  // init from the host's thread waits for that monitor to end, then starts a new one.
  ASSERT_TRUE(watcher_init());
  EXPECT_FALSE(remove_folder(1));
  ASSERT_TRUE(add_folder(top.path(), 2));
  write_file(top / "g");
  ASSERT_TRUE(await_line("CREATE 2 /g null"));
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{"CREATE 1 /f null", "shutdown true", "CREATE 2 /g null"}));
}

TEST_F(LifecycleTest, ThrowingHostDoesNotStopLaterRelays) {
  ASSERT_TRUE(watcher_init());
  ASSERT_TRUE(add_folder(top.path(), 1));
  recorder_flag("setThrowing", true);
  for (const char* name : {"a", "b", "c"}) write_file(top / name);
  // An exception left pending by the first report would show as b and c missing.
  ASSERT_TRUE(await_count(3));
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{"CREATE 1 /a null", "CREATE 1 /b null", "CREATE 1 /c null"}));
}

TEST_F(LifecycleTest, RelayPassesCodesIdsAndNullsThrough) {
  ASSERT_TRUE(watcher_init());
  bool results[4] = {};
  // The results are stored on the native thread and checked after it has finished.
  EXPECT_TRUE(run_on_native_thread([&] {
    // The extreme id shows that all 64 bits arrive, and the op number 9 is passed on as it is.
    results[0] = RelayOP(9, LLONG_MIN, "/p", nullptr);
    results[1] = RelayOP(WATCH_OP_MOVE, -1, "/a/", "/b/");
    // A null path is refused and leaves no line, whereas the null new path in the first call goes
    // through as null.
    results[2] = RelayOP(WATCH_OP_CREATE, 1, nullptr, "/x");
    results[3] = ForceScan(42);
  }));
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_TRUE(results[3]);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"OP9 -9223372036854775808 /p null",
                                                    "MOVE -1 /a/ /b/", "SCAN 42"}));
}

// ForceScan from other threads while the monitor relays a burst: nothing is lost or shared.
TEST_F(LifecycleTest, ForceScanFromOtherThreadsDuringEvents) {
  ASSERT_TRUE(watcher_init());
  ASSERT_TRUE(add_folder(top.path(), 1));
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) write_file(top / ("f" + std::to_string(i)));
  });
  std::vector<std::thread> scanners;
  for (int t = 0; t < 4; ++t) {
    scanners.emplace_back([] {
      for (int i = 0; i < 50; ++i) ForceScan(100);
    });
  }
  for (auto& s : scanners) s.join();
  writer.join();
  // 4 threads with 50 scans each and 300 new files make 500 lines.
  ASSERT_TRUE(await_count(500));
  int scans = 0, creates = 0;
  for (const auto& line : take_lines()) {
    scans += line == "SCAN 100";
    creates += line.rfind("CREATE 1 /f", 0) == 0;
  }
  // Counted by kind, because in the total a lost scan could be hidden by a doubled create.
  EXPECT_EQ(scans, 200);
  EXPECT_EQ(creates, 300);
}

// In a child with a VM of its own: the host class or one of its methods is missing.
[[noreturn]] void start_against(const char* class_path) {
  // A process can hold only one VM, and its class path is fixed at creation, so each class path
  // needs its own process.
  vm(class_path);
  JNIEnv* e = env();
  jstring unused = e->NewStringUTF("unused");
  jstring root = e->NewStringUTF("/tmp");
  const bool started = Java_com_halvex_folderwatcher_LinuxFolderWatcher_init(e, nullptr, unused);
  const bool added =
      Java_com_halvex_folderwatcher_LinuxFolderWatcher_addFolder(e, nullptr, root, 1);
  const bool stopped = Java_com_halvex_folderwatcher_LinuxFolderWatcher_shutdown(e, nullptr);
  const bool quiet = take_jni_warnings().empty();
  // The exit code carries the verdict to the parent: 0 when init and addFolder failed, shutdown
  // still gave true and the JNI checker printed no warning.
  std::exit(!started && !added && stopped && quiet ? 0 : 1);
}

TEST(WatcherWithoutHost, MissingHostClassFailsInit) {
  // The VM itself starts with a jar that does not exist; the failure comes when the host class is
  // looked up.
  EXPECT_EXIT(start_against("/nonexistent.jar"), ::testing::ExitedWithCode(0), "");
}

TEST(WatcherWithoutHost, HostClassWithoutForceScanFailsInit) {
  // Here the class is found and a method is not, so init has to resolve the methods before it can
  // report success.
  EXPECT_EXIT(start_against(STANDIN_CLASSPATH), ::testing::ExitedWithCode(0), "");
}

}  // namespace
