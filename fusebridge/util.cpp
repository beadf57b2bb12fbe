#include "util.h"

#include <atomic>
#include <mutex>

#include "jni_guards.h"

namespace halvex {
namespace {

constexpr jboolean kAbsentBool = 255;
constexpr jint kAbsentInt = -1;
constexpr jlong kAbsentLong = -1;

jclass global_class(JNIEnv* env, const char* name) {
  LocalRef<jclass> local(env, env->FindClass(name));
  if (!local) {
    clear_exception(env);
    return nullptr;
  }
  return static_cast<jclass>(env->NewGlobalRef(local.get()));
}

bool resolve(JNIEnv* env, JdkClasses& c) {
  c.map = global_class(env, "java/util/Map");
  c.hash_map = global_class(env, "java/util/HashMap");
  c.list = global_class(env, "java/util/List");
  c.object_array = global_class(env, "[Ljava/lang/Object;");
  c.string = global_class(env, "java/lang/String");
  c.number = global_class(env, "java/lang/Number");
  c.boolean = global_class(env, "java/lang/Boolean");
  c.long_class = global_class(env, "java/lang/Long");
  if (!c.map || !c.hash_map || !c.list || !c.object_array || !c.string || !c.number ||
      !c.boolean || !c.long_class) {
    return false;
  }
  c.map_get = env->GetMethodID(c.map, "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
  c.map_put =
      env->GetMethodID(c.map, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  c.hash_map_init = env->GetMethodID(c.hash_map, "<init>", "()V");
  c.list_to_array = env->GetMethodID(c.list, "toArray", "()[Ljava/lang/Object;");
  c.number_int_value = env->GetMethodID(c.number, "intValue", "()I");
  c.number_long_value = env->GetMethodID(c.number, "longValue", "()J");
  c.boolean_value = env->GetMethodID(c.boolean, "booleanValue", "()Z");
  c.long_init = env->GetMethodID(c.long_class, "<init>", "(J)V");
  if (clear_exception(env)) return false;
  return c.map_get && c.map_put && c.hash_map_init && c.list_to_array && c.number_int_value &&
         c.number_long_value && c.boolean_value && c.long_init;
}

// The value under `key` as a local reference, or null when there is none or `get` failed.
LocalRef<jobject> lookup(JNIEnv* env, jobject map, const char* key) {
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr || !is_instance(env, map, jdk->map)) return {env, nullptr};
  LocalRef<jstring> name(env, env->NewStringUTF(key));
  if (!name) {
    clear_exception(env);
    return {env, nullptr};
  }
  LocalRef<jobject> value(env, env->CallObjectMethod(map, jdk->map_get, name.get()));
  if (clear_exception(env)) value.reset();
  return value;
}

// Reads a java.lang.Number under `key` through `method`; any other value reads as `absent`.
template <typename T, typename Call>
T number_value(JNIEnv* env, jobject map, const char* key, T absent, Call call) {
  LocalRef<jobject> value = lookup(env, map, key);
  const JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr || !is_instance(env, value.get(), jdk->number)) return absent;
  T result = call(jdk, value.get());
  return clear_exception(env) ? absent : result;
}

}  // namespace

const JdkClasses* jdk_classes(JNIEnv* env) {
  static std::mutex mutex;
  static JdkClasses classes;
  static std::atomic<bool> ready{false};
  if (ready.load(std::memory_order_acquire)) return &classes;
  std::lock_guard<std::mutex> lock(mutex);
  if (!ready.load(std::memory_order_relaxed) && resolve(env, classes)) {
    ready.store(true, std::memory_order_release);
  }
  return ready.load(std::memory_order_relaxed) ? &classes : nullptr;
}

bool is_instance(JNIEnv* env, jobject object, jclass cls) {
  return object != nullptr && env->IsInstanceOf(object, cls);
}

}  // namespace halvex

using halvex::jdk_classes;
using halvex::LocalRef;

jboolean map_get_bool_value(JNIEnv* env, jobject map, const char* key) {
  LocalRef<jobject> value = halvex::lookup(env, map, key);
  const halvex::JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr || !halvex::is_instance(env, value.get(), jdk->boolean)) return halvex::kAbsentBool;
  const jboolean result = env->CallBooleanMethod(value.get(), jdk->boolean_value);
  return halvex::clear_exception(env) ? halvex::kAbsentBool : result;
}

jint map_get_int_value(JNIEnv* env, jobject map, const char* key) {
  return halvex::number_value(env, map, key, halvex::kAbsentInt,
                              [env](const halvex::JdkClasses* jdk, jobject value) {
                                return env->CallIntMethod(value, jdk->number_int_value);
                              });
}

jlong map_get_long_value(JNIEnv* env, jobject map, const char* key) {
  return halvex::number_value(env, map, key, halvex::kAbsentLong,
                              [env](const halvex::JdkClasses* jdk, jobject value) {
                                return env->CallLongMethod(value, jdk->number_long_value);
                              });
}

jobject map_get_object_value(JNIEnv* env, jobject map, const char* key) {
  return halvex::lookup(env, map, key).release();
}

void map_set_object_value(JNIEnv* env, jobject map, const char* key, jobject value) {
  const halvex::JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr || !halvex::is_instance(env, map, jdk->map)) return;
  LocalRef<jstring> name(env, env->NewStringUTF(key));
  if (!name) {
    halvex::clear_exception(env);
    return;
  }
  LocalRef<jobject> previous(env, env->CallObjectMethod(map, jdk->map_put, name.get(), value));
  if (halvex::clear_exception(env)) previous.reset();
}

void map_set_long_value(JNIEnv* env, jobject map, const char* key, jlong value) {
  const halvex::JdkClasses* jdk = jdk_classes(env);
  if (jdk == nullptr) return;
  LocalRef<jobject> boxed(env, env->NewObject(jdk->long_class, jdk->long_init, value));
  if (!boxed) {
    halvex::clear_exception(env);
    return;
  }
  map_set_object_value(env, map, key, boxed.get());
}
