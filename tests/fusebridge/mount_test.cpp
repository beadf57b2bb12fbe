// Mounting and unmounting for real through the host class.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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

TEST_F(Mount, AttributesAreCachedByTheKernel) {
  TempDir dir;
  ScopedMount mount(dir.path());
  ASSERT_TRUE(mount.up());
  struct stat st;
  take_calls();
  ASSERT_EQ(stat((mount / "cached").c_str(), &st), 0);
  ASSERT_EQ(stat((mount / "cached").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040777u);
  EXPECT_EQ(take_calls(), std::vector<std::string>{"FSCallback(10, /cached, null)"});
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
