// Readers and writers of java.util.Map values for native code that holds a JNI environment.
#pragma once

#include <jni.h>

#include "jni_guards.h"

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

// What the accessors read for a key without a usable value.
constexpr jboolean kAbsentBool = 255;
constexpr jint kAbsentInt = -1;
constexpr jlong kAbsentLong = -1;

// The keys of the host's maps that the bridge itself reads and writes.
enum class Key {
  kStatus,
  kError,
  kType,
  kWritable,
  kLastModified,
  kLastAccessed,
  kCreationTime,
  kSize,
  kKbLeft,
  kHandle,
  kChildren,
  kBytesRead,
  kBytesWritten,
  kLinkPath,
  kCount
};

// JDK classes, methods and constant strings resolved once per process. Classes of the JDK's boot
// loader are never unloaded and strings are immutable, so keeping them as global references is
// invisible to the host.
struct JdkClasses {
  jclass map, hash_map, list, object_array, string, number, boolean, long_class;
  jmethodID map_get, map_put, hash_map_init, list_to_array, list_to_typed_array, string_join,
      number_int_value, number_long_value, boolean_value, long_init;
  jobjectArray no_strings;  // an empty String[], the type argument of List.toArray
  jstring nul;              // "\0", the separator of a listing's names
  jstring keys[static_cast<int>(Key::kCount)];

  jstring key(Key k) const { return keys[static_cast<int>(k)]; }
};

// The resolved JDK classes, or null (exception cleared) if they could not be resolved.
const JdkClasses* jdk_classes(JNIEnv* env);

// True when `object` is non-null and an instance of `cls`.
bool is_instance(JNIEnv* env, jobject object, jclass cls);

// Accessors for a map already known to be a java.util.Map, with a key made once; absent values
// read as the exported accessors' do.
jboolean map_bool(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key);
jint map_int(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key);
jlong map_long(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key);
LocalRef<jobject> map_object(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key);
void map_put_long(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key, jlong value);

}  // namespace halvex
