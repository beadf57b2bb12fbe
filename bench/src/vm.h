// The benchmark process's one embedded JVM and small JNI helpers around it.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

#include "jni_guards.h"

namespace halvex_bench {

// Creates the process's JVM with the host and benchmark jars on the class path, the built
// libraries named for the host's loader, and `options` added (heap sizes and the like; a later
// -D option takes the place of an earlier one with the same name, a library's path say). The
// calling thread stays attached. Exits when the VM cannot be created: nothing can be measured.
JavaVM* create_vm(const std::vector<std::string>& options);

// The environment of the calling thread, attached by create_vm.
JNIEnv* main_env();

// Calls a static method with a void, boolean, int or long result on the calling (attached)
// thread; exits on a Java exception, which in a benchmark means a broken set-up.
jlong call_static(const char* cls, const char* method, const char* sig, ...);

// Calls a static method without arguments that returns a String; "" for null.
std::string call_static_string(const char* cls, const char* method);

// A new Java string of `text` (modified UTF-8), owned by the calling thread's frame.
halvex::LocalRef<jstring> java_string(const std::string& text);

// The JNI global references of the VM, as the VM's own thread dump counts them.
long jni_global_refs();

}  // namespace halvex_bench
