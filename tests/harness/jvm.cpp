/*
 * Starts one JVM per process and lets tests call static Java methods, box values and collect the
 * VM's warnings. The first call of vm() or env() creates the VM, and later calls share it through
 * one pointer. Calls and boxing go through the calling thread's environment and turn a Java
 * exception into a test failure. The fixture drains the captured warnings before each test and
 * reports those left after it.
 */
#include "jvm.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "embedded_vm.h"
#include "jni_guards.h"
#include "static_calls.h"

namespace halvex_test {
namespace {

JavaVM* the_vm = nullptr;

JavaVM* create_vm(const std::string& class_path) {
  const std::vector<std::string> options = {
      "-Djava.class.path=" + (class_path.empty() ? std::string(HALVEX_CLASSPATH) : class_path),
      "-Dhalvex.fusebridge.path=" HALVEX_FUSEBRIDGE,
      "-Dhalvex.folderwatch.path=" HALVEX_FOLDERWATCH,
      "-Xcheck:jni",
      "-Xss1m",
  };
  std::string error;
  JavaVM* vm = halvex_kit::create_vm(HALVEX_LIBJVM, options, true, &error);
  if (vm == nullptr) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  return vm;
}

// Calls a static method; fails the test when the class or method is missing or the call threw.
std::optional<jvalue> call(const char* cls, const char* method, const char* sig, va_list args) {
  const char* failed_at = nullptr;
  const auto result = halvex_kit::call_static_v(env(), &failed_at, cls, method, sig, args);
  if (!result) ADD_FAILURE() << "Java exception in " << failed_at;
  return result;
}

// The signature's parameter letter decides which member of `value` the VM reads, so the two must
// agree: boxed_int(200) sets `i` and passes "(I)...". The result is a local reference of the
// calling thread.
jobject box(const char* cls, const char* sig, jvalue value) {
  JNIEnv* e = env();
  const halvex::LocalRef<jclass> c(e, e->FindClass(cls));
  jmethodID of = e->GetStaticMethodID(c.get(), "valueOf", sig);
  jobject result = e->CallStaticObjectMethodA(c.get(), of, &value);
  if (halvex::clear_exception(e)) ADD_FAILURE() << "Java exception in " << cls;
  return result;
}

}  // namespace

JavaVM* vm(const std::string& class_path) {
  // Only the call that wins the once flag has its `class_path` used. As env() comes here with the
  // default, a custom path must be given before any env() call.
  static std::once_flag once;
  std::call_once(once, [&] { the_vm = create_vm(class_path); });
  return the_vm;
}

JNIEnv* env() {
  void* e = nullptr;
  if (vm()->GetEnv(&e, JNI_VERSION_1_6) != JNI_OK) {
    ADD_FAILURE() << "calling thread is not attached";
    return nullptr;
  }
  return static_cast<JNIEnv*>(e);
}

std::vector<std::string> take_jni_warnings() { return halvex_kit::take_vm_warnings(); }

// Reads the_vm directly, without creating it, so the VM must already exist.
bool run_on_native_thread(const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    bool detached;
  } job{&body, false};
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        (*j->body)();
        void* e = nullptr;
        // GetEnv attaches nothing, so this shows the state `body` left the thread in.
        j->detached = the_vm->GetEnv(&e, JNI_VERSION_1_6) == JNI_EDETACHED;
        return nullptr;
      },
      &job);
  // `job` lives on this stack frame, so the thread must end before it is read or goes away.
  pthread_join(thread, nullptr);
  return job.detached;
}

std::optional<jvalue> call_static(const char* cls, const char* method, const char* sig, ...) {
  va_list args;
  va_start(args, sig);
  const auto result = call(cls, method, sig, args);
  va_end(args);
  return result;
}

jobject boxed_int(jint value) {
  jvalue v;
  v.i = value;
  return box("java/lang/Integer", "(I)Ljava/lang/Integer;", v);
}
jobject boxed_long(jlong value) {
  jvalue v;
  v.j = value;
  return box("java/lang/Long", "(J)Ljava/lang/Long;", v);
}
jobject boxed_bool(bool value) {
  jvalue v;
  v.z = value ? JNI_TRUE : JNI_FALSE;
  return box("java/lang/Boolean", "(Z)Ljava/lang/Boolean;", v);
}
jobject boxed_double(double value) {
  jvalue v;
  v.d = value;
  return box("java/lang/Double", "(D)Ljava/lang/Double;", v);
}
jstring java_string(const char* modified_utf8) { return env()->NewStringUTF(modified_utf8); }

std::string utf_chars(jstring text) {
  if (text == nullptr) return "<null>";
  return halvex_kit::utf_string(env(), text);
}

void JvmTest::SetUp() {
  env_ = env();
  // Drops earlier lines so that TearDown doesn't blame them on this test.
  take_jni_warnings();
}

void JvmTest::TearDown() {
  for (const auto& line : take_jni_warnings()) ADD_FAILURE() << "JNI check: " << line;
}

}  // namespace halvex_test
