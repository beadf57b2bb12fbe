#include "vm.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace halvex_bench {
namespace {

JavaVM* the_vm = nullptr;

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "halvex-bench: %s\n", what.c_str());
  std::exit(2);
}

void check_exception(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return;
  env->ExceptionDescribe();
  fail(std::string("Java exception in ") + what);
}

// A static method and its class, looked up by name; the class reference is the caller's.
struct Method {
  jclass cls;
  jmethodID id;
};

Method resolve(JNIEnv* env, const char* cls, const char* method, const char* sig) {
  Method m{env->FindClass(cls), nullptr};
  check_exception(env, cls);
  m.id = env->GetStaticMethodID(m.cls, method, sig);
  check_exception(env, method);
  return m;
}

}  // namespace

JavaVM* create_vm(const std::vector<std::string>& extra) {
  // dlopen rather than link: Debian's i386 libjvm.so leaves a symbol undefined at link time.
  void* lib = dlopen(HALVEX_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) fail(std::string("cannot load libjvm: ") + dlerror());
  using CreateJavaVM = jint(JNICALL*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateJavaVM>(dlsym(lib, "JNI_CreateJavaVM"));
  std::vector<std::string> texts = {
      "-Djava.class.path=" HALVEX_CLASSPATH,
      "-Dhalvex.fusebridge.path=" HALVEX_FUSEBRIDGE,
      "-Dhalvex.folderwatch.path=" HALVEX_FOLDERWATCH,
  };
  texts.insert(texts.end(), extra.begin(), extra.end());
  std::vector<JavaVMOption> options;
  for (auto& text : texts) options.push_back({const_cast<char*>(text.c_str()), nullptr});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  void* env = nullptr;
  if (create == nullptr || create(&the_vm, &env, &args) != JNI_OK) fail("JNI_CreateJavaVM failed");
  return the_vm;
}

JNIEnv* main_env() {
  void* env = nullptr;
  if (the_vm == nullptr || the_vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) {
    fail("the calling thread has no JVM");
  }
  return static_cast<JNIEnv*>(env);
}

jlong call_static(const char* cls, const char* method, const char* sig, ...) {
  JNIEnv* env = main_env();
  const Method m = resolve(env, cls, method, sig);
  jclass c = m.cls;
  jmethodID id = m.id;
  va_list args;
  va_start(args, sig);
  jlong result = 0;
  switch (std::strrchr(sig, ')')[1]) {
    case 'V':
      env->CallStaticVoidMethodV(c, id, args);
      break;
    case 'Z':
      result = env->CallStaticBooleanMethodV(c, id, args);
      break;
    case 'I':
      result = env->CallStaticIntMethodV(c, id, args);
      break;
    case 'J':
      result = env->CallStaticLongMethodV(c, id, args);
      break;
    default:
      fail(std::string("no call for the result of ") + sig);
  }
  va_end(args);
  check_exception(env, method);
  env->DeleteLocalRef(c);
  return result;
}

std::string call_static_string(const char* cls, const char* method) {
  JNIEnv* env = main_env();
  const Method m = resolve(env, cls, method, "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallStaticObjectMethod(m.cls, m.id));
  check_exception(env, method);
  std::string result;
  if (text != nullptr) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    result = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
  }
  env->DeleteLocalRef(m.cls);
  return result;
}

long jni_global_refs() {
  const std::string command = HALVEX_JCMD " " + std::to_string(getpid()) + " Thread.print";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long refs = -1;
  char line[4096];
  while (fgets(line, sizeof line, out) != nullptr) {
    sscanf(line, "JNI global refs: %ld", &refs);
  }
  pclose(out);
  return refs;
}

}  // namespace halvex_bench
