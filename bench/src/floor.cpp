/*
 * Calls one static Java method and checks that the map it returns holds 200 under "status".
 * floor_ids runs first, on a thread attached to the VM, and its ids are passed to floor_call,
 * which floor_request wraps in an attach.
 */
#include "floor.h"

#include <cstdio>

#include "jni_guards.h"
#include "vm.h"

namespace halvex_bench {

FloorIds floor_ids() {
  JNIEnv* env = main_env();
  halvex::LocalRef<jclass> map(env, env->FindClass("java/util/Map"));
  halvex::LocalRef<jclass> integer(env, env->FindClass("java/lang/Integer"));
  // Both classes belong to the JDK's boot loader and are never unloaded, so the ids stay valid
  // after these local references go.
  return {env->GetMethodID(map.get(), "get", "(Ljava/lang/Object;)Ljava/lang/Object;"),
          env->GetMethodID(integer.get(), "intValue", "()I")};
}

void floor_call(JNIEnv* env, const FloorIds& ids) {
  halvex::LocalRef<jclass> cls(env, env->FindClass("com/halvex/bench/Floor"));
  jmethodID call = env->GetStaticMethodID(cls.get(), "call", "()Ljava/util/Map;");
  halvex::LocalRef<jobject> map(env, env->CallStaticObjectMethod(cls.get(), call));
  halvex::LocalRef<jstring> key(env, env->NewStringUTF("status"));
  halvex::LocalRef<jobject> status(env, env->CallObjectMethod(map.get(), ids.map_get, key.get()));
  if (env->CallIntMethod(status.get(), ids.int_value) != 200)
    fprintf(stderr, "floor: bad status\n");
}

void floor_request(JavaVM* vm, const FloorIds& ids) {
  halvex::AttachGuard attach(vm);
  if (attach.env() != nullptr) floor_call(attach.env(), ids);
}

}  // namespace halvex_bench
