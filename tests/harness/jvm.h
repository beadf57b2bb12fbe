// The one JVM of a test process, with -Xcheck:jni on and its warnings captured.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jni_guards.h"

namespace halvex_test {

// The owners of JNI references that tests use, from the libraries' own guards.
using halvex::GlobalRef;
using halvex::LocalRef;

// Creates the VM on first use: the host and test-host jars on the class path, the built
// libraries named for the host's loader, -Xcheck:jni on. `class_path` replaces the default
// class path; it only counts before the VM exists (use it in a fresh child process).
JavaVM* vm(const std::string& class_path = "");

// The environment of the calling thread, which must be attached (the main thread is).
JNIEnv* env();

// Lines of VM output that are warnings ("WARNING", "Warning:") since the last call; clears them.
std::vector<std::string> take_jni_warnings();

// Runs `body` on a new native thread that is not attached to the VM; true when that thread is
// detached again after `body` returned.
bool run_on_native_thread(const std::function<void()>& body);

// Calls a static method of a class by name and signature (the call by its return type); fails
// the test on a missing method or a Java exception, and then answers nothing.
std::optional<jvalue> call_static(const char* cls, const char* method, const char* sig, ...);

// The same, read as the method's return type; a failed call reads as null, -1 or false.
template <typename... Args>
jobject call_static_object(const char* cls, const char* method, const char* sig, Args... args) {
  const auto v = call_static(cls, method, sig, args...);
  return v ? v->l : nullptr;
}
template <typename... Args>
void call_static_void(const char* cls, const char* method, const char* sig, Args... args) {
  call_static(cls, method, sig, args...);
}
template <typename... Args>
jint call_static_int(const char* cls, const char* method, const char* sig, Args... args) {
  const auto v = call_static(cls, method, sig, args...);
  return v ? v->i : -1;
}
template <typename... Args>
jlong call_static_long(const char* cls, const char* method, const char* sig, Args... args) {
  const auto v = call_static(cls, method, sig, args...);
  return v ? v->j : -1;
}
template <typename... Args>
bool call_static_bool(const char* cls, const char* method, const char* sig, Args... args) {
  const auto v = call_static(cls, method, sig, args...);
  return v && v->z == JNI_TRUE;
}

// Java values for building answers.
jobject boxed_int(jint value);
jobject boxed_long(jlong value);
jobject boxed_bool(bool value);
jobject boxed_double(double value);
jstring java_string(const char* modified_utf8);
std::string utf_chars(jstring text);

// A fixture that fails a test whose run printed a JNI check warning.
class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  JNIEnv* env_ = nullptr;
};

}  // namespace halvex_test
