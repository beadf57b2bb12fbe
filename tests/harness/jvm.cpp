#include "jvm.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace halvex_test {
namespace {

std::mutex output_mutex;
std::string partial_line;
std::vector<std::string> warnings;
JavaVM* the_vm = nullptr;

// The JNI checker writes "WARNING in native method", "WARNING: JNI local refs" and, for calls
// inside a critical region or a replaced signal handler, "Warning: ...".
bool says_warning(const std::string& line) {
  return line.find("WARNING") != std::string::npos || line.find("Warning:") != std::string::npos;
}

// Every line the VM prints passes here; those that say WARNING are kept for the tests.
jint JNICALL capture_output(FILE* stream, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char buffer[4096];
  const int n = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  fputs(buffer, stream);
  std::lock_guard<std::mutex> lock(output_mutex);
  partial_line += buffer;
  size_t end;
  while ((end = partial_line.find('\n')) != std::string::npos) {
    std::string line = partial_line.substr(0, end);
    partial_line.erase(0, end + 1);
    if (says_warning(line)) warnings.push_back(line);
  }
  return n;
}

using CreateJavaVM = jint(JNICALL*)(JavaVM**, void**, void*);

JavaVM* create_vm(const std::string& class_path) {
  // dlopen rather than link: Debian's i386 libjvm.so leaves a symbol undefined at link time.
  void* lib = dlopen(HALVEX_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", HALVEX_LIBJVM, dlerror());
    abort();
  }
  auto create = reinterpret_cast<CreateJavaVM>(dlsym(lib, "JNI_CreateJavaVM"));
  std::vector<std::string> texts = {
      "-Djava.class.path=" + (class_path.empty() ? std::string(HALVEX_CLASSPATH) : class_path),
      "-Dhalvex.fusebridge.path=" HALVEX_FUSEBRIDGE,
      "-Dhalvex.folderwatch.path=" HALVEX_FOLDERWATCH,
      "-Xcheck:jni",
      "-Xss1m",
  };
  std::vector<JavaVMOption> options;
  for (auto& text : texts) options.push_back({const_cast<char*>(text.c_str()), nullptr});
  options.push_back({const_cast<char*>("vfprintf"), reinterpret_cast<void*>(capture_output)});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  void* env = nullptr;
  if (create(&vm, &env, &args) != JNI_OK) {
    fprintf(stderr, "JNI_CreateJavaVM failed\n");
    abort();
  }
  return vm;
}

void fail_on_exception(JNIEnv* e, const char* what) {
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    ADD_FAILURE() << "Java exception in " << what;
  }
}

jmethodID static_method(JNIEnv* e, const char* cls, const char* method, const char* sig,
                        jclass* out) {
  *out = e->FindClass(cls);
  if (*out == nullptr) {
    fail_on_exception(e, cls);
    return nullptr;
  }
  jmethodID id = e->GetStaticMethodID(*out, method, sig);
  fail_on_exception(e, method);
  return id;
}

jobject box(const char* cls, const char* sig, jvalue value) {
  JNIEnv* e = env();
  jclass c = e->FindClass(cls);
  jmethodID of = e->GetStaticMethodID(c, "valueOf", sig);
  jobject result = e->CallStaticObjectMethodA(c, of, &value);
  fail_on_exception(e, cls);
  e->DeleteLocalRef(c);
  return result;
}

}  // namespace

JavaVM* vm(const std::string& class_path) {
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

std::vector<std::string> take_jni_warnings() {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::vector<std::string> taken;
  taken.swap(warnings);
  return taken;
}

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
        j->detached = the_vm->GetEnv(&e, JNI_VERSION_1_6) == JNI_EDETACHED;
        return nullptr;
      },
      &job);
  pthread_join(thread, nullptr);
  return job.detached;
}

jobject call_static_object(const char* cls, const char* method, const char* sig, ...) {
  JNIEnv* e = env();
  jclass c;
  jmethodID id = static_method(e, cls, method, sig, &c);
  if (id == nullptr) return nullptr;
  va_list args;
  va_start(args, sig);
  jobject result = e->CallStaticObjectMethodV(c, id, args);
  va_end(args);
  fail_on_exception(e, method);
  e->DeleteLocalRef(c);
  return result;
}

void call_static_void(const char* cls, const char* method, const char* sig, ...) {
  JNIEnv* e = env();
  jclass c;
  jmethodID id = static_method(e, cls, method, sig, &c);
  if (id == nullptr) return;
  va_list args;
  va_start(args, sig);
  e->CallStaticVoidMethodV(c, id, args);
  va_end(args);
  fail_on_exception(e, method);
  e->DeleteLocalRef(c);
}

jint call_static_int(const char* cls, const char* method, const char* sig, ...) {
  JNIEnv* e = env();
  jclass c;
  jmethodID id = static_method(e, cls, method, sig, &c);
  if (id == nullptr) return -1;
  va_list args;
  va_start(args, sig);
  jint result = e->CallStaticIntMethodV(c, id, args);
  va_end(args);
  fail_on_exception(e, method);
  e->DeleteLocalRef(c);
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
  JNIEnv* e = env();
  const char* chars = e->GetStringUTFChars(text, nullptr);
  std::string result(chars);
  e->ReleaseStringUTFChars(text, chars);
  return result;
}

void JvmTest::SetUp() {
  env_ = env();
  take_jni_warnings();
}

void JvmTest::TearDown() {
  for (const auto& line : take_jni_warnings()) ADD_FAILURE() << "JNI check: " << line;
}

}  // namespace halvex_test
