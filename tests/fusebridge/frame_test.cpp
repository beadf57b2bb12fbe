// The request frame: whatever goes wrong on the way to the host, an operation returns an error
// code, clears the exception, releases its references and leaves the thread detached.
#include <sys/stat.h>

#include <map>

#include "ops.h"
#include "scripted.h"
#include "slots.h"

using namespace halvex_test;

namespace {

// A VM that refuses every attach, standing in for a VM that cannot take more threads.
jint JNICALL refuse_attach(JavaVM*, void**, void*) { return JNI_ERR; }
jint JNICALL not_attached(JavaVM*, void**, jint) { return JNI_EDETACHED; }
jint JNICALL no_detach(JavaVM*) { return JNI_ERR; }
const JNIInvokeInterface_ kRefusingFunctions = {
    nullptr, nullptr, nullptr, nullptr, refuse_attach, no_detach, not_attached, refuse_attach};
JavaVM refusing_vm = {&kRefusingFunctions};

class FrameTest : public Scripted<> {
 protected:
  void TearDown() override {
    halvexfs_ctx.jvm = vm();
    JvmTest::TearDown();
  }

  // Runs every host operation on its own fresh native thread; their results by name.
  std::map<std::string, int> run_all() {
    std::map<std::string, int> results;
    for (const OpCase& op : host_operations()) {
      on_native_thread([&] { results[op.name] = op.run(); });
    }
    return results;
  }
};

// What each operation returns when the request cannot reach the host.
const std::map<std::string, int> kUnreachable = {
    {"getattr", -EIO}, {"statfs", -EIO},  {"utimens", -EIO},  {"truncate", -EIO},
    {"mkdir", -EIO},   {"unlink", -EIO},  {"rmdir", -EIO},    {"rename", -EIO},
    {"symlink", -EIO}, {"readdir", -EIO}, {"readlink", -EIO}, {"open", -EIO},
    {"create", -EIO},  {"read", -EIO},    {"write", -EIO},    {"release", 0},
};

TEST_F(FrameTest, UnattachableThreadFailsWithoutCallingTheHost) {
  halvexfs_ctx.jvm = &refusing_vm;
  std::map<std::string, int> expected = kUnreachable;
  expected["write"] = -EPERM;  // write keeps its -1
  EXPECT_EQ(run_all(), expected);
  halvexfs_ctx.jvm = vm();
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(FrameTest, AFailedAttachIsTriedAgainOnTheThreadsNextRequest) {
  answer(kGetattr, {{"status", I(200)}, {"type", I(1)}});
  on_native_thread([] {
    struct stat st;
    halvexfs_ctx.jvm = &refusing_vm;
    EXPECT_EQ(call_slot(halvex_oper.getattr, "/a", &st), -EIO);
    halvexfs_ctx.jvm = vm();
    EXPECT_EQ(call_slot(halvex_oper.getattr, "/b", &st), 0);
  });
  EXPECT_EQ(take_calls(), std::vector<std::string>{"FSCallback(10, /b, null)"});
}

TEST_F(FrameTest, HostAnsweringNullIsAnIoError) {
  EXPECT_EQ(run_all(), kUnreachable);
  EXPECT_EQ(take_calls().size(), kUnreachable.size());
}

TEST_F(FrameTest, ThrowingHostIsAnIoErrorAndTheNextCallWorks) {
  for (jint op : {kStatfs, kOpen, kCreate, kMkdir, kDelete, kRename, kRelease, kReaddir, kGetattr,
                  kUtimens, kTruncate, kSymlink}) {
    raise("FSCallback", op);
  }
  for (const char* method : {"ReadLink", "ReadFileData", "WriteFileData"}) raise(method);
  EXPECT_EQ(run_all(), kUnreachable);

  answer(kDelete, {{"status", I(200)}});
  int rc = 1;
  on_native_thread([&] { rc = halvex_oper.unlink("/f"); });
  EXPECT_EQ(rc, 0);
}

// get_ret_code through an operation that maps the host's error.
TEST_F(FrameTest, HostErrorCodesMapToErrno) {
  const std::vector<std::pair<std::optional<jint>, int>> cases = {
      {0, -EIO},   {1, -ETIMEDOUT}, {2, -EINTR},        {3, -EISDIR},
      {4, -ENXIO}, {5, -ENOSPC},    {6, -EACCES},       {7, -EEXIST},
      {8, -EIO},   {-1, -EIO},      {0x7fffffff, -EIO}, {std::nullopt, -EIO},
  };
  for (const auto& [error, expected] : cases) {
    answer(kDelete, {{"status", I(500)}, {"error", I(error)}});
    int rc = 1;
    on_native_thread([&] { rc = halvex_oper.unlink("/f"); });
    EXPECT_EQ(rc, expected);
  }
  answer(kDelete, {{"error", I(7)}});  // no status at all: a failure
  int rc = 1;
  on_native_thread([&] { rc = halvex_oper.unlink("/f"); });
  EXPECT_EQ(rc, -EEXIST);
}

// A VM without the host classes: every lookup fails. Runs in a child with a VM of its own.
[[noreturn]] void run_without_host() {
  vm("/nonexistent.jar");
  point_bridge_at_vm();
  std::map<std::string, int> results;
  bool detached = true;
  for (const OpCase& op : host_operations()) {
    detached &= ends_detached([&] { results[op.name] = op.run(); });
  }
  const bool quiet = take_jni_warnings().empty();
  std::exit(results == kUnreachable && detached && quiet ? 0 : 1);
}

TEST(FrameWithoutHost, MissingHostClassIsAnIoError) {
  EXPECT_EXIT(run_without_host(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
