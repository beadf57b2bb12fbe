#include "watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

namespace halvex_test {
namespace {

const char* const kWatcher = "com/halvex/folderwatcher/LinuxFolderWatcher";
const char* const kRecorder = "com/halvex/testing/RecordingFolderListener";

bool call_bool(const char* cls, const char* method, const char* sig, ...) {
  JNIEnv* e = env();
  jclass c = e->FindClass(cls);
  jmethodID id = c != nullptr ? e->GetStaticMethodID(c, method, sig) : nullptr;
  if (id == nullptr) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    ADD_FAILURE() << "no " << cls << "." << method;
    return false;
  }
  va_list args;
  va_start(args, sig);
  const jboolean result = e->CallStaticBooleanMethodV(c, id, args);
  va_end(args);
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    ADD_FAILURE() << "Java exception in " << method;
  }
  e->DeleteLocalRef(c);
  return result == JNI_TRUE;
}

bool add_folder_string(jstring root, jlong id) {
  const bool result = call_bool(kWatcher, "addFolder", "(Ljava/lang/String;J)Z", root, id);
  env()->DeleteLocalRef(root);
  return result;
}

}  // namespace

bool watcher_init() {
  jstring unused = java_string("unused");
  const bool result = call_bool(kWatcher, "init", "(Ljava/lang/String;)Z", unused);
  env()->DeleteLocalRef(unused);
  return result;
}

bool watcher_shutdown() { return call_bool(kWatcher, "shutdown", "()Z"); }

bool add_folder(const std::string& root, jlong id) {
  // Byte strings that are valid UTF-8 without supplementary characters read the same in
  // modified UTF-8; the tests pass other roots as UTF-16.
  return add_folder_string(java_string(root.c_str()), id);
}

bool add_folder_utf16(const std::u16string& root, jlong id) {
  return add_folder_string(env()->NewString(reinterpret_cast<const jchar*>(root.data()),
                                            static_cast<jsize>(root.size())),
                           id);
}

bool remove_folder(jlong id) { return call_bool(kWatcher, "removeFolder", "(J)Z", id); }

void install_recorder() { call_static_void(kRecorder, "install", "()V"); }

void recorder_flag(const char* setter, bool on) {
  call_static_void(kRecorder, setter, "(Z)V", on ? JNI_TRUE : JNI_FALSE);
}

void recorder_call(const char* method) { call_static_void(kRecorder, method, "()V"); }

void recorder_hold_on(const std::string& line) {
  jstring text = java_string(line.c_str());
  call_static_void(kRecorder, "holdOn", "(Ljava/lang/String;)V", text);
  env()->DeleteLocalRef(text);
}

std::vector<std::string> take_lines() {
  JNIEnv* e = env();
  auto lines =
      static_cast<jobjectArray>(call_static_object(kRecorder, "take", "()[Ljava/lang/String;"));
  std::vector<std::string> out;
  if (lines == nullptr) return out;
  const jsize n = e->GetArrayLength(lines);
  out.reserve(static_cast<size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    auto line = static_cast<jstring>(e->GetObjectArrayElement(lines, i));
    out.push_back(utf_chars(line));
    e->DeleteLocalRef(line);
  }
  e->DeleteLocalRef(lines);
  return out;
}

bool await_count(int count, int timeout_ms) {
  return call_bool(kRecorder, "awaitCount", "(IJ)Z", count, static_cast<jlong>(timeout_ms));
}

bool await_line(const std::string& line, int timeout_ms) {
  jstring text = java_string(line.c_str());
  const bool result = call_bool(kRecorder, "awaitLine", "(Ljava/lang/String;J)Z", text,
                                static_cast<jlong>(timeout_ms));
  env()->DeleteLocalRef(text);
  return result;
}

void run(const std::string& command) { ASSERT_EQ(sh(command), 0) << command; }

void write_file(const std::string& path, const std::string& content) {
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
  take_lines();
  JvmTest::TearDown();
}

}  // namespace halvex_test
