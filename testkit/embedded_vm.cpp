#include "embedded_vm.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace halvex_kit {
namespace {

std::mutex output_mutex;
std::string partial_line;
std::vector<std::string> warnings;

// The JNI checker writes "WARNING in native method", "WARNING: JNI local refs" and, for calls
// inside a critical region or a replaced signal handler, "Warning: ...".
bool says_warning(const std::string& line) {
  return line.find("WARNING") != std::string::npos || line.find("Warning:") != std::string::npos;
}

// Every line the VM prints passes here; those that say WARNING are kept.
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

}  // namespace

JavaVM* create_vm(const char* libjvm, const std::vector<std::string>& texts, bool capture_warnings,
                  std::string* error) {
  // dlopen rather than link: Debian's i386 libjvm.so leaves a symbol undefined at link time.
  void* lib = dlopen(libjvm, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    *error = std::string("cannot load ") + libjvm + ": " + dlerror();
    return nullptr;
  }
  auto create = reinterpret_cast<CreateJavaVM>(dlsym(lib, "JNI_CreateJavaVM"));
  std::vector<JavaVMOption> options;
  for (const auto& text : texts) options.push_back({const_cast<char*>(text.c_str()), nullptr});
  if (capture_warnings) {
    options.push_back({const_cast<char*>("vfprintf"), reinterpret_cast<void*>(capture_output)});
  }
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  void* env = nullptr;
  if (create == nullptr || create(&vm, &env, &args) != JNI_OK) {
    *error = "JNI_CreateJavaVM failed";
    return nullptr;
  }
  return vm;
}

std::vector<std::string> take_vm_warnings() {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::vector<std::string> taken;
  taken.swap(warnings);
  return taken;
}

}  // namespace halvex_kit
