// The floor of any callback from native code: one static Java method that returns a small map,
// with one key read from the answer.
#pragma once

#include <jni.h>

namespace halvex_bench {

// JDK method ids the floor keeps, as any callback may.
struct FloorIds {
  jmethodID map_get, int_value;
};

// Resolved on the calling (attached) thread.
FloorIds floor_ids();

// Looks up the class and method, calls, reads one key, releases what it made: on an attached
// thread.
void floor_call(JNIEnv* env, const FloorIds& ids);

// The same on a thread that attaches first and detaches afterwards.
void floor_request(JavaVM* vm, const FloorIds& ids);

}  // namespace halvex_bench
