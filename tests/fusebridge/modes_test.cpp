// The two settings a host chooses at mount: how worker threads are attached to the VM and
// whether writes come in one request of up to 128 KiB. A thread that stays attached must not
// accumulate anything, and nothing may outlive the threads or the VM.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "mounted.h"
#include "slots.h"

using namespace halvex_test;

namespace {

constexpr const char* kScriptedStore = "com/halvex/testing/ScriptedStore";

class Attachment : public Scripted<> {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    answer(kGetattr, {{"status", I(200)}, {"type", I(0)}, {"size", L(7)}});
  }
};

TEST_F(Attachment, PerRequestByDefaultOncePerThreadInWorkerMode) {
  on_native_thread([] {
    struct stat st;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call_slot(halvex_oper.getattr, "/a", &st), 0);
  });
  const std::vector<std::string> threads = calling_threads();
  ASSERT_EQ(threads.size(), 3u);
  const std::set<std::string> distinct(threads.begin(), threads.end());
  if (worker_mode()) {
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_EQ(threads[0].rfind("fusebridge worker#", 0), 0u) << threads[0];
    EXPECT_EQ(threads[0].substr(threads[0].size() - 7), " daemon") << threads[0];
  } else {
    EXPECT_EQ(distinct.size(), 3u);
  }
}

// In worker mode a thread reads into an array of its own, made again only for another size; by
// default every read gets a new one. Either way it has the size asked for plus one.
TEST_F(Attachment, ReadArraysAreTheThreadsOwnInWorkerModeOnly) {
  answer(kOpen, {{"status", I(200)}, {"handle", S("h")}});
  answer("ReadFileData", {{"status", I(200)}, {"bytesRead", I(0)}});
  on_native_thread([] {
    struct fuse_file_info fi {};
    ASSERT_EQ(halvex_oper.open("/f", &fi), 0);
    char buf[4096];
    for (size_t size : {4096, 4096, 10, 10})
      EXPECT_EQ(halvex_oper.read("/f", buf, size, 0, &fi), 0);
    halvex_oper.release("/f", &fi);
  });
  JNIEnv* e = env();
  const LocalRef<jobjectArray> arrays(
      e, static_cast<jobjectArray>(call_static_object(kScriptedStore, "takeReadArrays", "()[[B")));
  ASSERT_EQ(e->GetArrayLength(arrays.get()), 4);
  std::vector<LocalRef<jobject>> read;
  for (jsize i = 0; i < 4; ++i) read.emplace_back(e, e->GetObjectArrayElement(arrays.get(), i));
  for (const auto& [i, length] : {std::pair{0, 4097}, {1, 4097}, {2, 11}, {3, 11}}) {
    EXPECT_EQ(e->GetArrayLength(static_cast<jbyteArray>(read[i].get())), length) << i;
  }
  EXPECT_EQ(e->IsSameObject(read[0].get(), read[1].get()), worker_mode());
  EXPECT_EQ(e->IsSameObject(read[2].get(), read[3].get()), worker_mode());
  EXPECT_FALSE(e->IsSameObject(read[1].get(), read[2].get()));
}

// Local references a request leaves behind pile up on a thread that stays attached and keep
// their objects alive. The tracking store watches what it hands out and receives; the threads
// wait, still attached, while the survivors are counted.
class References : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    call_static_void(kTracking, "install", "()V");
    point_bridge_at_vm();
  }

  // Runs `work` on `count` native threads; the watched objects alive once all are done.
  static int survivors_after(int count, const std::function<void(int)>& work) {
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    bool counted = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
      threads.emplace_back([&, t] {
        EXPECT_TRUE(ends_detached([&] {
          work(t);
          std::unique_lock<std::mutex> lock(mutex);
          ++done;
          changed.notify_all();
          changed.wait(lock, [&] { return counted; });
        }));
      });
    }
    int survivors;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return done == count; });
      survivors = call_static_int(kTracking, "survivors", "()I");
      counted = true;
      changed.notify_all();
    }
    for (auto& thread : threads) thread.join();
    return survivors;
  }

  static constexpr const char* kTracking = "com/halvex/testing/TrackingStore";
};

TEST_F(References, HundredThousandRequestsOnEightThreadsLeaveNothingBehind) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100000 / kThreads / 10;  // each round is ten requests
  std::atomic<int> wrong{0};
  const int survivors = survivors_after(kThreads, [&](int t) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    const struct timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
    for (int i = 0; i < kRounds; ++i) {
      struct stat st;
      struct statvfs sv;
      char buf[8];
      size_t count = 0;
      const bool first = (i + t) % 2 == 0;  // the order varies, so requests differ by their 16th
      wrong += call_slot(halvex_oper.getattr, "/a", &st) != 0 || st.st_size != 7;
      wrong += halvex_oper.unlink("/a") != -EEXIST;
      wrong += call_slot(
                   halvex_oper.readdir, "/", &count,
                   [](void* b, const char*, const struct stat*, off_t, auto...) {
                     ++*static_cast<size_t*>(b);
                     return 0;
                   },
                   0, nullptr) != 0 ||
               count != 20;
      wrong += halvex_oper.readlink("/l", buf, sizeof buf) != 0;
      wrong += call_slot(halvex_oper.utimens, "/a", times) != 0;  // a getattr, then the update
      wrong += (first ? halvex_oper.open("/f", &fi) : halvex_oper.create("/f", 0644, &fi)) != 0;
      wrong += halvex_oper.read("/f", buf, 4, 0, &fi) != 4;
      wrong += halvex_oper.write("/f", "abc", 3, 0, &fi) != 3;
      wrong += halvex_oper.release("/f", &fi) != 0;
      wrong +=
          (first ? call_slot(halvex_oper.rename, "/a", "/b") : halvex_oper.statfs("/", &sv)) != 0;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // In worker mode each thread keeps the one array its reads go to, and only that.
  EXPECT_EQ(survivors, worker_mode() ? kThreads : 0);
}

// The count above sees a reference left on a thread between its requests.
TEST_F(References, AReferenceLeftOnAThreadThatStaysAttachedIsSeen) {
  if (!worker_mode()) GTEST_SKIP() << "only a thread that stays attached keeps references";
  const int survivors = survivors_after(1, [](int) {
    struct stat st;
    EXPECT_EQ(call_slot(halvex_oper.getattr, "/a", &st), 0);
    call_static_object(kTracking, "sample", "()Ljava/lang/Object;");  // left behind on purpose
    EXPECT_EQ(call_slot(halvex_oper.getattr, "/b", &st), 0);
  });
  EXPECT_GT(survivors, 0);
}

// A mount of the scripted store where every path is a directory; the VM's thread count before
// the first mount.
class Workers : public Scripted<ShellMount> {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    recording(false);
    answer(kGetattr, {{"status", I(200)}, {"type", I(1)}, {"writable", B(true)}});
    answer_map("FSCallback", kReaddir,
               make_map({{"status", I(200)}, {"children", numbered_list(3)}}));
    before_ = vm_threads();
  }
  bool back_to_before() {
    return eventually([this] { return vm_threads() == before_; });
  }
  jint before_ = 0;
};

// libfuse starts a worker whenever none is idle. By default a worker is attached only during a
// request, and ends once more than ten are idle. In worker mode up to 16 idle workers are kept, so
// that a second burst of requests is served by the workers of the first (a worker that ended would
// leave its place to a thread the VM has not seen); they end, detached, with the mount.
TEST_F(Workers, IdleWorkersAreKeptInWorkerModeOnlyAndEndWithTheMount) {
  mount();
  recording(true);
  constexpr int kAtOnce = 16;
  std::vector<std::set<std::string>> served;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round));
    gather(kAtOnce);
    // Directories of their own in each burst, which the kernel has not cached.
    const std::string dir = "$M/burst" + std::to_string(round) + "-$i";
    EXPECT_EQ(script("for i in $(seq " + std::to_string(kAtOnce) + "); do stat " + dir +
                     "/gather >/dev/null & done; wait"),
              0);
    EXPECT_TRUE(gathered());
    const std::vector<std::string> threads = calling_threads();
    served.emplace_back(threads.begin(), threads.end());
    if (!worker_mode()) {
      EXPECT_TRUE(back_to_before()) << vm_threads() - before_ << " more threads";
    }
  }
  if (worker_mode()) {
    ASSERT_GE(served[0].size(), static_cast<size_t>(kAtOnce));
    size_t new_workers = 0;
    for (const std::string& thread : served[1]) new_workers += served[0].count(thread) == 0 ? 1 : 0;
    EXPECT_LE(new_workers, 3u) << "of " << served[1].size() << " workers in the second burst";
  }
  unmount();
  EXPECT_TRUE(back_to_before()) << vm_threads() - before_ << " more threads than before the mount";
}

TEST_F(Workers, FiveMountsInARowEachServeAndLeaveNothingBehind) {
  for (int round = 0; round < 5; ++round) {
    mount();
    EXPECT_EQ(output("stat -c %F $M/a; ls $M | wc -l"), "directory\n3\n") << "round " << round;
    unmount();
    EXPECT_TRUE(back_to_before()) << "round " << round;
  }
}

// Mount-setting cases: a bad value of either property is refused before anything is mounted,
// with one line on stderr that names the property.
TEST_F(Attachment, UnknownSettingValuesAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"halvex.fuse.attach", "fast"},   {"halvex.fuse.attach", ""},
      {"halvex.fuse.attach", "Worker"}, {"halvex.fuse.bigWrites", "yes"},
      {"halvex.fuse.bigWrites", "1"},
  };
  TempDir dir("halvex-mnt");
  for (const auto& [property, value] : cases) {
    point_bridge_at_vm();
    set_property(property, value);
    TempDir err("halvex-err");
    fflush(stderr);
    const int saved = dup(2);
    const int file = open((err / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(file, 2);
    const int rc = java_mount(dir.path());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    EXPECT_LT(rc, 0) << property << "=" << value;
    EXPECT_FALSE(halvexfs_ctx.mounted) << property << "=" << value;
    const std::string said = sh_output("cat " + (err / "stderr"));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(property), std::string::npos) << said;
  }
  point_bridge_at_vm();
  EXPECT_EQ(java_unmount(), -1);  // nothing was ever mounted
}

// The host's in-memory store mounted with big writes on or off.
class BigWrites : public ShellMount, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    install_memory();
    set_property("halvex.fuse.bigWrites", GetParam() ? "true" : "false");
    mount();
  }
  // The requests of one Operation ("WRITE", "READ") the store has had.
  jlong calls(const char* operation) {
    JNIEnv* e = env();
    const LocalRef<jclass> ops(e, e->FindClass("com/halvex/filesystem/Operation"));
    const LocalRef<jobject> op(
        e, e->GetStaticObjectField(
               ops.get(),
               e->GetStaticFieldID(ops.get(), operation, "Lcom/halvex/filesystem/Operation;")));
    const LocalRef<jclass> cls(e, e->GetObjectClass(store()));
    const jlong n = e->CallLongMethod(
        store(), e->GetMethodID(cls.get(), "calls", "(Lcom/halvex/filesystem/Operation;)J"),
        op.get());
    EXPECT_FALSE(e->ExceptionCheck());
    return n;
  }
  jlong writes() { return calls("WRITE"); }
};

// Without big writes the kernel cuts a write into 4 KiB requests.
TEST_P(BigWrites, A128KiBWriteReachesTheHostInOneRequestOnlyWithBigWrites) {
  const jlong before = writes();
  ASSERT_EQ(script("head -c 131072 /dev/urandom > $S/f; dd if=$S/f of=$M/f bs=128k status=none;"
                   "cmp $S/f $M/f"),
            0);
  EXPECT_EQ(writes() - before, GetParam() ? 1 : 32);
}

// Without big writes a write that does not begin on a 4 KiB boundary is cut at the boundaries, and
// the bytes land where they belong.
TEST_P(BigWrites, AnUnalignedWriteIsCutAtTheBoundariesOnlyWithoutBigWrites) {
  ASSERT_EQ(script("head -c 20000 /dev/urandom > $S/f; : > $M/f"), 0);
  const jlong before = writes();
  ASSERT_EQ(script("dd if=$S/f of=$M/f bs=10000 count=1 seek=1 oflag=seek_bytes status=none;"
                   "dd if=$M/f bs=1 skip=1 count=10000 status=none | cmp - $S/f -n 10000"),
            0);
  if (GetParam()) {
    EXPECT_LT(writes() - before, 3);  // as the kernel cuts it by pages
  } else {
    EXPECT_EQ(writes() - before, 3);  // [1, 4096), [4096, 8192), [8192, 10001)
  }
}

// Reads come in 128 KiB requests in both settings: the write size does not limit them.
TEST_P(BigWrites, A128KiBDirectReadReachesTheHostInOneRequest) {
  ASSERT_EQ(script("head -c 262144 /dev/urandom > $M/f"), 0);
  const jlong before = calls("READ");
  ASSERT_EQ(script("dd if=$M/f of=/dev/null bs=128k iflag=direct status=none"), 0);
  EXPECT_EQ(calls("READ") - before, 2);
}

INSTANTIATE_TEST_SUITE_P(Setting, BigWrites, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "on" : "off";
                         });

// A VM with a worker-mode mount up ends at once, by System.exit or by main returning: its
// attached workers are daemons. Runs the test host's own VM in a child process.
TEST(VmExit, EndsPromptlyWithAWorkerModeMountUp) {
  if (HALVEX_SANITIZED) GTEST_SKIP() << "a plain VM cannot load a library built with sanitizers";
  for (const char* how : {"exit", "return"}) {
    TempDir dir("halvex-mnt");
    const std::string command = "timeout 20 '" HALVEX_JAVA "' -cp '" HALVEX_TEST_CLASSPATH
                                "' -Dhalvex.fusebridge.path='" HALVEX_FUSEBRIDGE_LIB
                                "' com.halvex.testing.ExitWithMountUp '" +
                                dir.path() + "' " + how + "; echo status $?";
    EXPECT_EQ(sh_output(command), "mounted\nstatus 0\n") << how;
    force_unmount(dir.path());
  }
}

}  // namespace
