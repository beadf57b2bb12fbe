/*
 * Starts the process's JVM and makes checked static calls into it. create_vm stores the VM in
 * the_vm; main_env, which the call helpers and java_string go through, needs it there and the
 * calling thread attached. A VM that cannot start or a failed call ends the process with status 2
 * through fail.
 */
#include "vm.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "embedded_vm.h"
#include "static_calls.h"

namespace halvex_bench {
namespace {

JavaVM* the_vm = nullptr;

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "halvex-bench: %s\n", what.c_str());
  std::exit(2);
}

// A static call's result; exits when the class or method is missing or the call threw.
jvalue called(const std::optional<jvalue>& result, const char* failed_at) {
  if (!result) fail(std::string("Java exception in ") + failed_at);
  return *result;
}

}  // namespace

JavaVM* create_vm(const std::vector<std::string>& extra) {
  std::vector<std::string> options = {
      "-Djava.class.path=" HALVEX_CLASSPATH,
      "-Dhalvex.fusebridge.path=" HALVEX_FUSEBRIDGE,
      "-Dhalvex.folderwatch.path=" HALVEX_FOLDERWATCH,
  };
  options.insert(options.end(), extra.begin(), extra.end());
  // Options of one measurement (a GC log, say), separated by spaces, after the part's own.
  if (const char* more = std::getenv("HALVEX_BENCH_VM_OPTIONS")) {
    // Splitting is on whitespace alone, so a single option cannot contain a space, even in quotes.
    std::istringstream words(more);
    for (std::string word; words >> word;) options.push_back(word);
  }
  std::string error;
  the_vm = halvex_kit::create_vm(HALVEX_LIBJVM, options, false, &error);
  if (the_vm == nullptr) fail(error);
  return the_vm;
}

JNIEnv* main_env() {
  void* env = nullptr;
  // GetEnv only looks the thread up and does not attach it, so an unattached native thread ends in
  // fail here.
  if (the_vm == nullptr || the_vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) {
    fail("the calling thread has no JVM");
  }
  return static_cast<JNIEnv*>(env);
}

jlong call_static(const char* cls, const char* method, const char* sig, ...) {
  // The character after the last parenthesis is the result type: "(Ljava/lang/String;J)Z" gives Z.
  // Object results are refused before anything is called.
  const char result_type = std::strrchr(sig, ')')[1];
  if (std::strchr("VZIJ", result_type) == nullptr) {
    fail(std::string("no call for the result of ") + sig);
  }
  const char* failed_at = nullptr;
  va_list args;
  va_start(args, sig);
  const auto result = halvex_kit::call_static_v(main_env(), &failed_at, cls, method, sig, args);
  va_end(args);
  const jvalue value = called(result, failed_at);
  // A jvalue is a union, so only the member matching the signature may be read; void yields 0.
  switch (result_type) {
    case 'Z':
      return value.z;
    case 'I':
      return value.i;
    case 'J':
      return value.j;
    default:
      return 0;
  }
}

std::string call_static_string(const char* cls, const char* method) {
  JNIEnv* env = main_env();
  const char* failed_at = nullptr;
  const jvalue value = called(
      halvex_kit::call_static(env, &failed_at, cls, method, "()Ljava/lang/String;"), failed_at);
  const halvex::LocalRef<jstring> text(env, static_cast<jstring>(value.l));
  return text ? halvex_kit::utf_string(env, text.get()) : std::string();
}

halvex::LocalRef<jstring> java_string(const std::string& text) {
  JNIEnv* env = main_env();
  return halvex::LocalRef<jstring>(env, env->NewStringUTF(text.c_str()));
}

// Runs jcmd on this very process and scans its output. The thread waits in native code meanwhile,
// so it does not hold up the VM's dump. A line starting "JNI global refs: 25" yields 25; other
// lines leave refs unchanged, so -1 means that no count was found.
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
