/*
 * Drives the Java folder watcher from native tests through static methods called over JNI, and
 * reads back what it reports. Commands go to the watcher class, while a recorder class collects
 * the reports as text lines that tests wait for and then take. The recorder's state is static on
 * the Java side and outlives a single test, so the fixture installs it before starting the watcher
 * and empties it after shutdown.
 */
#include "watcher.h"

#include <fcntl.h>
#include <unistd.h>

namespace halvex_test {
namespace {

const char* const kWatcher = "com/halvex/folderwatcher/LinuxFolderWatcher";
const char* const kRecorder = "com/halvex/testing/RecordingFolderListener";

// Takes over the local reference, so callers pass a freshly made string and must not use it
// afterwards.
bool add_folder_string(jstring root, jlong id) {
  const LocalRef<jstring> owned(env(), root);
  return call_static_bool(kWatcher, "addFolder", "(Ljava/lang/String;J)Z", owned.get(), id);
}

}  // namespace

bool watcher_init() {
  const LocalRef<jstring> unused(env(), java_string("unused"));
  return call_static_bool(kWatcher, "init", "(Ljava/lang/String;)Z", unused.get());
}

bool watcher_shutdown() { return call_static_bool(kWatcher, "shutdown", "()Z"); }

bool add_folder(const std::string& root, jlong id) {
  // Byte strings that are valid UTF-8 without supplementary characters read the same in
  // modified UTF-8; the tests pass other roots as UTF-16.
  return add_folder_string(java_string(root.c_str()), id);
}

// The length counts UTF-16 units, so a character outside the basic plane counts as two, and
// unpaired surrogates can be passed as well.
bool add_folder_utf16(const std::u16string& root, jlong id) {
  return add_folder_string(env()->NewString(reinterpret_cast<const jchar*>(root.data()),
                                            static_cast<jsize>(root.size())),
                           id);
}

bool remove_folder(jlong id) { return call_static_bool(kWatcher, "removeFolder", "(J)Z", id); }

void install_recorder() { call_static_void(kRecorder, "install", "()V"); }

void recorder_flag(const char* setter, bool on) {
  call_static_void(kRecorder, setter, "(Z)V", on ? JNI_TRUE : JNI_FALSE);
}

void recorder_call(const char* method) { call_static_void(kRecorder, method, "()V"); }

void recorder_hold_on(const std::string& line) {
  const LocalRef<jstring> text(env(), java_string(line.c_str()));
  call_static_void(kRecorder, "holdOn", "(Ljava/lang/String;)V", text.get());
}

std::vector<std::string> take_lines() {
  JNIEnv* e = env();
  const LocalRef<jobjectArray> lines(
      e, static_cast<jobjectArray>(call_static_object(kRecorder, "take", "()[Ljava/lang/String;")));
  std::vector<std::string> out;
  // A null array gives the same empty result as a recording without lines.
  if (!lines) return out;
  const jsize n = e->GetArrayLength(lines.get());
  out.reserve(static_cast<size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    const LocalRef<jstring> line(e, static_cast<jstring>(e->GetObjectArrayElement(lines.get(), i)));
    out.push_back(utf_chars(line.get()));
  }
  return out;
}

bool await_count(int count, int timeout_ms) {
  // The J in the signature takes 64 bits, so the int timeout is widened first.
  return call_static_bool(kRecorder, "awaitCount", "(IJ)Z", count, static_cast<jlong>(timeout_ms));
}

bool await_line(const std::string& line, int timeout_ms) {
  const LocalRef<jstring> text(env(), java_string(line.c_str()));
  return call_static_bool(kRecorder, "awaitLine", "(Ljava/lang/String;J)Z", text.get(),
                          static_cast<jlong>(timeout_ms));
}

// A failed assertion returns from this helper only; the calling test goes on unless it checks for
// fatal failures.
void run(const std::string& command) { ASSERT_EQ(sh(command), 0) << command; }

void write_file(const std::string& path, const std::string& content) {
  // Without O_TRUNC an existing file keeps its tail: writing "ab" over "wxyz" leaves "abyz". Empty
  // content just makes sure that the file exists.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  if (!content.empty()) {
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  close(fd);
}

void WatcherTest::SetUp() {
  JvmTest::SetUp();
  install_recorder();
  ASSERT_TRUE(watcher_init());
}

void WatcherTest::TearDown() {
  EXPECT_TRUE(watcher_shutdown());
  // Drops lines left by this test, including those recorded during shutdown, so that the next
  // test's exact comparisons start from nothing.
  take_lines();
  JvmTest::TearDown();
}

}  // namespace halvex_test
