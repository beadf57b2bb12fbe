// Readers and writers of java.util.Map values for native code that holds a JNI environment.
#pragma once

#include <jni.h>

#define HALVEX_EXPORT __attribute__((visibility("default")))

extern "C" {
// Absent keys (or keys holding null, or a value of an unusable class) read as 255, -1 and -1.
HALVEX_EXPORT jboolean map_get_bool_value(JNIEnv* env, jobject map, const char* key);
HALVEX_EXPORT jint map_get_int_value(JNIEnv* env, jobject map, const char* key);
HALVEX_EXPORT jlong map_get_long_value(JNIEnv* env, jobject map, const char* key);
// A new local reference the caller deletes, or null.
HALVEX_EXPORT jobject map_get_object_value(JNIEnv* env, jobject map, const char* key);
HALVEX_EXPORT void map_set_long_value(JNIEnv* env, jobject map, const char* key, jlong value);
HALVEX_EXPORT void map_set_object_value(JNIEnv* env, jobject map, const char* key, jobject value);
}

namespace halvex {

// JDK classes and methods resolved once per process. Classes of the JDK's boot loader are never
// unloaded, so keeping them as global references is invisible to the host; the host's own class
// is still looked up on every request.
struct JdkClasses {
  jclass map, hash_map, list, object_array, string, number, boolean, long_class;
  jmethodID map_get, map_put, hash_map_init, list_to_array, number_int_value, number_long_value,
      boolean_value, long_init;
};

// The resolved JDK classes, or null (exception cleared) if they could not be resolved.
const JdkClasses* jdk_classes(JNIEnv* env);

// True when `object` is non-null and an instance of `cls`.
bool is_instance(JNIEnv* env, jobject object, jclass cls);

}  // namespace halvex
