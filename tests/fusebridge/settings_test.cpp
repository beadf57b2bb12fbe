// What each mount is started with: its own attach mode, kept while other mounts come and go, and
// the one sign of mount's failure results.
#include <cerrno>
#include <string>
#include <vector>

#include "mount.h"
#include "scripted.h"

using namespace halvex_test;

namespace {

class Settings : public Scripted<> {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    answer(kGetattr, {{"status", I(200)}, {"type", I(0)}, {"size", L(7)}});
  }
  void TearDown() override {
    point_bridge_at_vm();
    JvmTest::TearDown();
  }
};

bool is_worker(const std::string& thread) { return thread.rfind("fusebridge worker#", 0) == 0; }

// The threads that served requests for fresh names below `mountpoint` (the kernel caches the
// attributes of names it has seen).
std::vector<std::string> threads_serving(const std::string& mountpoint, const std::string& tag) {
  take_calls();
  std::string command;
  for (int i = 0; i < 4; ++i)
    command += "stat '" + mountpoint + "/" + tag + std::to_string(i) + "' >/dev/null; ";
  EXPECT_EQ(sh(command), 0) << command;
  return calling_threads();
}

// Two mounts up at once, one in each attach mode, in either order: each mount's requests attach
// as that mount asked, also after the other mount was made with the other setting.
TEST_F(Settings, TwoMountsServingAtOnceKeepTheirOwnAttachMode) {
  for (const bool worker_first : {false, true}) {
    TempDir first_dir("halvex-mnt"), second_dir("halvex-mnt");
    set_property("halvex.fuse.attach", worker_first ? "worker" : "request");
    ScopedMount first(first_dir.path());
    set_property("halvex.fuse.attach", worker_first ? "request" : "worker");
    ScopedMount second(second_dir.path());
    ASSERT_TRUE(first.up() && second.up());
    const std::string round = worker_first ? "w" : "r";
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [mountpoint, worker] : {std::pair{first_dir.path(), worker_first},
                                               std::pair{second_dir.path(), !worker_first}}) {
        const std::vector<std::string> threads =
            threads_serving(mountpoint, round + std::to_string(pass) + (worker ? "w" : "r"));
        ASSERT_FALSE(threads.empty());
        for (const std::string& thread : threads) {
          EXPECT_EQ(is_worker(thread), worker) << mountpoint << " served on " << thread;
        }
      }
    }
  }
}

// mount's failures are all negative: a JNI error code, or -errno.
TEST_F(Settings, MountFailuresAreNegative) {
  const LocalRef<jclass> owned(env(), env()->FindClass("com/halvex/fuse/HalvexFUSE"));
  jclass fuse = owned.get();
  ASSERT_NE(fuse, nullptr);
  const jmethodID mount = env()->GetStaticMethodID(fuse, "mount", "(Ljava/lang/String;)I");
  ASSERT_NE(mount, nullptr);
  TempDir dir("halvex-mnt");
  struct Case {
    const char* property;  // set to "bad" first, or null
    bool null_path;
    int expected;
  };
  for (const Case& c : {Case{nullptr, true, -EINVAL}, Case{"halvex.fuse.attach", false, -EINVAL},
                        Case{"halvex.fuse.bigWrites", false, -EINVAL}}) {
    point_bridge_at_vm();
    if (c.property != nullptr) set_property(c.property, "bad");
    const LocalRef<jstring> path(env(), c.null_path ? nullptr : java_string(dir.path().c_str()));
    const jint rc = env()->CallStaticIntMethod(fuse, mount, path.get());
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(rc, c.expected) << (c.property != nullptr ? c.property : "null mount point");
  }
  point_bridge_at_vm();
  EXPECT_EQ(java_unmount(), -1);  // nothing was mounted
}

}  // namespace
