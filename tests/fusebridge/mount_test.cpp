// Mounting and unmounting for real through the host class.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mount.h"
#include "names.h"
#include "scripted.h"

using namespace halvex_test;

namespace {

class Mount : public Scripted<> {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    answer(kGetattr, {{"status", I(200)}, {"type", I(1)}, {"writable", B(true)}});
  }
};

// The mount thread records its mount point before it mounts: unmount answers -1 until then.
// Asking unmount, which reads the record under its lock, is the race-free way to wait for it.
int unmount_once_recorded() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rc;
  while ((rc = java_unmount()) == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return rc;
}

// HalvexFUSE.mountState for `mountpoint`, and its constants by name.
jint mount_state(const std::string& mountpoint) {
  const LocalRef<jstring> path(env(), halvex::name_to_java(env(), mountpoint.c_str()));
  return call_static_int("com/halvex/fuse/HalvexFUSE", "mountState", "(Ljava/lang/String;)I",
                         path.get());
}
jint state_constant(const char* name) {
  const LocalRef<jclass> fuse(env(), env()->FindClass("com/halvex/fuse/HalvexFUSE"));
  const jfieldID field = env()->GetStaticFieldID(fuse.get(), name, "I");
  return field != nullptr ? env()->GetStaticIntField(fuse.get(), field) : -100;
}

// Waits up to 10 s for the state of `mountpoint` to leave `state`; the state it then has.
jint state_after(const std::string& mountpoint, jint state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  jint now;
  while ((now = mount_state(mountpoint)) == state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return now;
}

TEST_F(Mount, UnmountWithNothingMountedIsMinusOne) { EXPECT_EQ(java_unmount(), -1); }

TEST_F(Mount, MountThenUnmount) {
  TempDir dir;
  ScopedMount mount(dir.path());
  ASSERT_TRUE(mount.up());
  EXPECT_EQ(mount.mount_result(), 0);
  EXPECT_EQ(mount_source(dir.path()), "Tessaline");
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_TRUE(wait_for_mount(dir.path(), false));
  EXPECT_EQ(java_unmount(), -1);
}

// The host's relative paths keep their meaning: mounting leaves the process where it was.
TEST_F(Mount, TheWorkingDirectoryStaysWhereItWas) {
  TempDir dir, here;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(here.path().c_str()), 0);
  {
    ScopedMount mount(dir.path());
    EXPECT_TRUE(mount.up());
    char during[4096];
    EXPECT_EQ(std::string(getcwd(during, sizeof during)), here.path());
  }
  ASSERT_EQ(chdir(before), 0);
}

TEST_F(Mount, RejectedDirectoryStillReportsSuccess) {
  TempDir dir;
  EXPECT_EQ(java_mount(dir / "does-not-exist"), 0);
  EXPECT_EQ(unmount_once_recorded(), 0);
  EXPECT_EQ(java_unmount(), -1);
}

// A served mount goes from starting to serving (the kernel lists it by then) to unmounted; a
// refused one from starting to refused plus libfuse's result, which is never 0; a mount point no
// thread was started at, or named by another string, is unknown.
TEST_F(Mount, EachMountThreadsStateByMountPoint) {
  const jint unknown = state_constant("MOUNT_UNKNOWN"), starting = state_constant("MOUNT_STARTING");
  const jint serving = state_constant("MOUNT_SERVING"),
             unmounted = state_constant("MOUNT_UNMOUNTED");
  const jint refused = state_constant("MOUNT_REFUSED");
  TempDir dir;
  const std::string mountpoint = dir / "mnt", missing = dir / "missing";
  ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0);
  EXPECT_EQ(mount_state(mountpoint), unknown);
  {
    ScopedMount mount(mountpoint);
    ASSERT_TRUE(mount.up());
    EXPECT_EQ(state_after(mountpoint, starting), serving);
    EXPECT_EQ(mount_state(mountpoint + "/"), unknown);
    ASSERT_EQ(java_mount(missing), 0);
    const jint refusal = state_after(missing, starting);
    EXPECT_GT(refusal, refused) << "refused, with libfuse's result";
    EXPECT_EQ(mount_state(mountpoint), serving) << "the refusal beside it changed nothing";
    force_unmount(mountpoint);  // unmount would name the newest mount, the refused one
    EXPECT_EQ(state_after(mountpoint, serving), unmounted);
  }
  // A new thread at the same mount point has a state of its own, whatever the old one's was.
  ASSERT_EQ(mkdir(missing.c_str(), 0755), 0);
  ScopedMount again(missing);
  ASSERT_TRUE(again.up());
  EXPECT_EQ(state_after(missing, starting), serving);
}

// The table keeps every running mount thread and the latest ended ones: a long run of refused
// mounts pushes the oldest out (unknown again), while a mount serving all along keeps its state.
TEST_F(Mount, TheStateTableIsBounded) {
  TempDir dir;
  const std::string live = dir / "live";
  ASSERT_EQ(mkdir(live.c_str(), 0755), 0);
  ScopedMount mount(live);
  ASSERT_TRUE(mount.up());
  const jint starting = state_constant("MOUNT_STARTING");
  std::vector<std::string> refused;
  for (int i = 0; i < 100; ++i) {
    refused.push_back(dir / ("missing-" + std::to_string(i)));
    ASSERT_EQ(java_mount(refused.back()), 0);
    ASSERT_GT(state_after(refused.back(), starting), state_constant("MOUNT_REFUSED")) << i;
  }
  EXPECT_EQ(mount_state(refused.front()), state_constant("MOUNT_UNKNOWN"));
  EXPECT_EQ(mount_state(live), state_constant("MOUNT_SERVING"));
  EXPECT_EQ(mount_source(live), "Tessaline");
}

// halvex.fuse.fsname names the mount in the mount table; a name that would end libfuse's option
// (or escape, or break the table's line) or names nothing is refused with -EINVAL and mounts
// nothing, as the other settings are.
TEST_F(Mount, TheFileSystemNameSetting) {
  TempDir dir;
  set_property("halvex.fuse.fsname", "my store");
  {
    ScopedMount mount(dir.path());
    ASSERT_TRUE(mount.up());
    EXPECT_EQ(mount_source(dir.path()), "my store");
  }
  const jint unmounted = state_constant("MOUNT_UNMOUNTED");
  ASSERT_EQ(state_after(dir.path(), state_constant("MOUNT_SERVING")), unmounted);
  for (const char* bad : {"a,allow_other", "", "a\\,b", "new\nline", "tab\t"}) {
    set_property("halvex.fuse.fsname", bad);
    EXPECT_EQ(java_mount(dir.path()), -EINVAL) << bad;
    EXPECT_EQ(mount_state(dir.path()), unmounted) << "no new thread";
  }
  set_property("halvex.fuse.fsname", nullptr);
  EXPECT_EQ(java_unmount(), -1);
}

// halvex.fuse.readOnly=true mounts read-only: the kernel refuses every change with EROFS before
// the host is asked, and reads still reach it; any value but true or false mounts nothing.
TEST_F(Mount, TheReadOnlySetting) {
  TempDir dir;
  set_property("halvex.fuse.readOnly", "true");
  {
    ScopedMount mount(dir.path());
    ASSERT_TRUE(mount.up());
    take_calls();
    EXPECT_EQ(rmdir((mount / "dir").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(chmod((mount / "dir").c_str(), 0700), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(sh("touch '" + (mount / "dir") + "' 2>/dev/null"), 1);
    struct stat st;
    EXPECT_EQ(stat((mount / "seen").c_str(), &st), 0);
    const std::vector<std::string> calls = take_calls();
    EXPECT_EQ(calls.back(), "FSCallback(10, /seen, null)");
    for (const std::string& call : calls) {
      EXPECT_EQ(call.rfind("FSCallback(10, ", 0), 0u) << "only lookups reach the host: " << call;
    }
  }
  set_property("halvex.fuse.readOnly", "yes");
  EXPECT_EQ(java_mount(dir.path()), -EINVAL);
  set_property("halvex.fuse.readOnly", nullptr);
}

TEST_F(Mount, SecondMountIsUnmountedFirst) {
  TempDir first, second;
  ScopedMount a(first.path());
  ScopedMount b(second.path());
  ASSERT_TRUE(a.up() && b.up());
  EXPECT_EQ(b.unmount(), 0);
  EXPECT_TRUE(wait_for_mount(second.path(), false));
  EXPECT_EQ(mount_source(first.path()), "Tessaline");
  EXPECT_EQ(java_unmount(), -1);
}

TEST_F(Mount, LazyUnmountWithAFileOpen) {
  TempDir dir;
  ScopedMount mount(dir.path());
  ASSERT_TRUE(mount.up());
  const int fd = open((mount / "sub").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_TRUE(wait_for_mount(dir.path(), false));
  close(fd);
}

// The kernel keeps a looked-up name for libfuse's entry timeout of 1 s and its attributes for 60 s,
// so two stats within that second are one request. A machine too busy to make both within half
// a second, or another suite dropping the kernel's caches in between, makes more: the stats are
// tried again with a fresh name, and one of five tries must be one request.
TEST_F(Mount, AttributesAreCachedByTheKernel) {
  TempDir dir;
  ScopedMount mount(dir.path());
  ASSERT_TRUE(mount.up());
  bool cached = false;
  std::vector<std::string> calls;
  for (int attempt = 0; attempt < 5 && !cached; ++attempt) {
    const std::string name = "/cached" + std::to_string(attempt);
    const std::string path = dir.path() + name;
    struct stat st;
    take_calls();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const bool within = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500);
    calls = take_calls();
    EXPECT_EQ(st.st_mode, 040777u);
    cached = within && calls == std::vector<std::string>{"FSCallback(10, " + name + ", null)"};
  }
  EXPECT_TRUE(cached) << "in five tries no two stats within half a second were one request; the "
                      << "last made " << calls.size();
}

TEST_F(Mount, NonAsciiMountPoint) {
  TempDir dir;
  const std::string path = dir / "mnt-\xc3\xa9-\xf0\x9f\x98\x80";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  const LocalRef<jstring> jpath(env_, halvex::name_to_java(env_, path.c_str()));
  const jint rc =
      call_static_int("com/halvex/fuse/HalvexFUSE", "mount", "(Ljava/lang/String;)I", jpath.get());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(wait_for_mount(path));
  EXPECT_EQ(java_unmount(), 0);
  EXPECT_TRUE(wait_for_mount(path, false));
  force_unmount(path);
}

TEST_F(Mount, MountPointThatLooksLikeAnOption) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "-o").c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(java_mount("-o"), 0);
  const bool up = wait_for_mount(dir / "-o");
  EXPECT_EQ(java_unmount(), 0);
  EXPECT_TRUE(wait_for_mount(dir / "-o", false));
  ASSERT_EQ(chdir(cwd), 0);
  force_unmount(dir / "-o");
  EXPECT_TRUE(up);
}

TEST_F(Mount, UnmountWithoutFusermountKeepsTheMountForARetry) {
  TempDir dir, empty;
  ScopedMount mount(dir.path());
  ASSERT_TRUE(mount.up());
  const std::string path = getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  const int rc = java_unmount();
  setenv("PATH", path.c_str(), 1);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, -1);
  EXPECT_EQ(mount_source(dir.path()), "Tessaline");
  EXPECT_EQ(mount.unmount(), 0);
  EXPECT_TRUE(wait_for_mount(dir.path(), false));
}

// Where only libfuse 3's tools are installed, fusermount3 detaches the mount.
TEST_F(Mount, UnmountWithOnlyFusermount3) {
  TempDir dir, tools;
  ScopedMount mount(dir.path());
  ASSERT_TRUE(mount.up());
  const std::string fusermount = sh_output("command -v fusermount | tr -d '\\n'");
  ASSERT_EQ(symlink(fusermount.c_str(), (tools / "fusermount3").c_str()), 0);
  const std::string path = getenv("PATH");
  setenv("PATH", tools.path().c_str(), 1);
  const int rc = java_unmount();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(wait_for_mount(dir.path(), false));
}

}  // namespace
