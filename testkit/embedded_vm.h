// testkit: what the test harness and the benchmark share for driving an embedded JVM (creating
// it, calling static methods, reading Java strings) and for watching the mount table. Each user
// keeps its own error policy: a test fails, the benchmark exits.
//
// This file: the process's one VM.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace halvex_kit {

// Loads libjvm from `libjvm` and creates the VM with `options` ("-Djava.class.path=...", ...);
// the calling thread stays attached. With `capture_warnings` every line the VM prints still goes
// to its stream and the warnings among them are kept for take_vm_warnings. Null, with `error`
// saying why, when libjvm does not load or the VM cannot be created.
JavaVM* create_vm(const char* libjvm, const std::vector<std::string>& options,
                  bool capture_warnings, std::string* error);

// The lines of VM output that are warnings ("WARNING", "Warning:") since the last call, when the
// VM was created with capture_warnings; clears them.
std::vector<std::string> take_vm_warnings();

}  // namespace halvex_kit
