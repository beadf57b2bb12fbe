// What attaching per request costs behind a real mount: a native filesystem whose every lookup
// makes the floor callback, attached per request or once per libfuse worker thread.
#pragma once

#include <jni.h>

namespace halvex_bench {

// Mounts the filesystem (with the bridge's options) and emits the rate of stat of distinct names
// as "attach.<none|per_request|per_thread>.w<workers>", `runs` times.
void attach_cost_through_mount(JavaVM* vm, long names, int runs);

}  // namespace halvex_bench
