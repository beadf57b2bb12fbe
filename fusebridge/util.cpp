/*
 * Reads and writes entries of Java maps through JNI, turning boxed values into plain ones and a
 * missing or unusable value into a fixed number. Two sets of entry points share the same helpers:
 * the exported functions take a text key and check that the map is a java.util.Map, while the
 * others take a Key and a table the caller already got from jdk_classes. That table is filled
 * under a lock and, once complete, read without one. A failed read looks like an absent value, and
 * a failed write is not reported.
 */
#include "util.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace halvex {
namespace {

// In the order of Key.
constexpr const char* kKeyTexts[] = {
    "status", "error",  "type",   "writable", "last_modified", "last_accessed", "creation_time",
    "size",   "kbLeft", "handle", "children", "bytesRead",     "bytesWritten",  "linkPath",
};
// A Key without its text, or a text without its Key, stops the build here. Only the counts are
// compared; the order has to be kept by hand.
static_assert(sizeof kKeyTexts / sizeof kKeyTexts[0] == static_cast<size_t>(Key::kCount));

// A global reference to a new local one, which goes; null (exception cleared) when either failed.
template <typename T>
T global(JNIEnv* env, T local) {
  LocalRef<T> owned(env, local);
  // FindClass and the New... calls signal failure by null with an exception pending, which has to
  // be cleared before most other JNI calls.
  if (clear_exception(env) || !owned) return nullptr;
  return static_cast<T>(env->NewGlobalRef(owned.get()));
}

jclass global_class(JNIEnv* env, const char* name) { return global(env, env->FindClass(name)); }

// Each lookup clears its own failure, so the later ones start with no exception pending, and the
// final test catches a class left null.
bool resolve_classes(JNIEnv* env, JdkClasses& c) {
  c.map = global_class(env, "java/util/Map");
  c.hash_map = global_class(env, "java/util/HashMap");
  c.list = global_class(env, "java/util/List");
  // For an array class FindClass takes the descriptor, with L and semicolon; the plain classes go
  // without them.
  c.object_array = global_class(env, "[Ljava/lang/Object;");
  c.string = global_class(env, "java/lang/String");
  c.number = global_class(env, "java/lang/Number");
  c.boolean = global_class(env, "java/lang/Boolean");
  c.long_class = global_class(env, "java/lang/Long");
  return c.map && c.hash_map && c.list && c.object_array && c.string && c.number && c.boolean &&
         c.long_class;
}

// Method IDs are not references and need no global copy. They stay valid while their class is
// loaded, which the global references to the classes ensure.
bool resolve_methods(JNIEnv* env, JdkClasses& c) {
  c.map_get = env->GetMethodID(c.map, "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
  c.map_put =
      env->GetMethodID(c.map, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  c.hash_map_init = env->GetMethodID(c.hash_map, "<init>", "()V");
  c.list_to_array = env->GetMethodID(c.list, "toArray", "()[Ljava/lang/Object;");
  // This overload returns an array of its argument's runtime type, so passing no_strings gives a
  // String[] where the one above gives an Object[].
  c.list_to_typed_array =
      env->GetMethodID(c.list, "toArray", "([Ljava/lang/Object;)[Ljava/lang/Object;");
  c.string_join = env->GetStaticMethodID(
      c.string, "join", "(Ljava/lang/CharSequence;[Ljava/lang/CharSequence;)Ljava/lang/String;");
  c.number_int_value = env->GetMethodID(c.number, "intValue", "()I");
  c.number_long_value = env->GetMethodID(c.number, "longValue", "()J");
  c.boolean_value = env->GetMethodID(c.boolean, "booleanValue", "()Z");
  c.long_init = env->GetMethodID(c.long_class, "<init>", "(J)V");
  if (clear_exception(env)) return false;
  return c.map_get && c.map_put && c.hash_map_init && c.list_to_array && c.list_to_typed_array &&
         c.string_join && c.number_int_value && c.number_long_value && c.boolean_value &&
         c.long_init;
}

// Needs c.string for the empty array, so it runs after resolve_classes.
bool resolve_strings(JNIEnv* env, JdkClasses& c) {
  c.no_strings = global(env, env->NewObjectArray(0, c.string, nullptr));
  const jchar nul = 0;
  // NewString takes a length, so the zero character becomes a string of length 1; NewStringUTF
  // would take it as the end and give "".
  c.nul = global(env, env->NewString(&nul, 1));
  bool all = c.no_strings && c.nul;
  for (int i = 0; i < static_cast<int>(Key::kCount); ++i) {
    c.keys[i] = global(env, env->NewStringUTF(kKeyTexts[i]));
    all = all && c.keys[i];
  }
  return all;
}

// The value under `key` as a local reference, or null when there is none or `get` failed.
LocalRef<jobject> lookup(JNIEnv* env, const JdkClasses* jdk, jobject map, jstring key) {
  LocalRef<jobject> value(env, env->CallObjectMethod(map, jdk->map_get, key));
  // Map.get may throw, as a TreeMap with Integer keys does for a String key.
  if (clear_exception(env)) value.reset();
  return value;
}

// Reads a java.lang.Number under `key` through `call`; any other value reads as `absent`.
template <typename T, typename Call>
T number_value(JNIEnv* env, const JdkClasses* jdk, jobject map, jstring key, T absent, Call call) {
  const LocalRef<jobject> value = lookup(env, jdk, map, key);
  // A missing key, a null value and a value of another class, such as the String "5", all stop
  // here, before a Number method is called on them.
  if (!is_instance(env, value.get(), jdk->number)) return absent;
  const T result = call(value.get());
  return clear_exception(env) ? absent : result;
}

// The result is 1, 0 or 255, so a caller that tests only for non-zero takes an absent key for
// true.
jboolean bool_value(JNIEnv* env, const JdkClasses* jdk, jobject map, jstring key) {
  const LocalRef<jobject> value = lookup(env, jdk, map, key);
  if (!is_instance(env, value.get(), jdk->boolean)) return kAbsentBool;
  const jboolean result = env->CallBooleanMethod(value.get(), jdk->boolean_value);
  return clear_exception(env) ? kAbsentBool : result;
}

// intValue narrows: a Long of 4294967297 reads as 1 and a Double of 2.9 as 2. A stored -1 reads
// the same as an absent key.
jint int_value(JNIEnv* env, const JdkClasses* jdk, jobject map, jstring key) {
  return number_value(env, jdk, map, key, kAbsentInt, [&](jobject value) {
    return env->CallIntMethod(value, jdk->number_int_value);
  });
}

jlong long_value(JNIEnv* env, const JdkClasses* jdk, jobject map, jstring key) {
  return number_value(env, jdk, map, key, kAbsentLong, [&](jobject value) {
    return env->CallLongMethod(value, jdk->number_long_value);
  });
}

void put_object(JNIEnv* env, const JdkClasses* jdk, jobject map, jstring key, jobject value) {
  // put returns the replaced value as a local reference; owning it here frees it at once, so a
  // long native call with many writes does not pile them up.
  LocalRef<jobject> previous(env, env->CallObjectMethod(map, jdk->map_put, key, value));
  // An unmodifiable map throws from put; the caller is not told.
  if (clear_exception(env)) previous.reset();
}

// Stores a java.lang.Long, whatever class of number the key held before.
void put_long(JNIEnv* env, const JdkClasses* jdk, jobject map, jstring key, jlong value) {
  const LocalRef<jobject> boxed(env, env->NewObject(jdk->long_class, jdk->long_init, value));
  if (clear_exception(env) || !boxed) return;
  put_object(env, jdk, map, key, boxed.get());
}

// The Java string of a key given as text: the one made once for the bridge's own keys, else a
// new local reference that goes with this object.
class KeyText {
 public:
  KeyText(JNIEnv* env, const JdkClasses* jdk, const char* key) : local_(env, nullptr) {
    for (int i = 0; i < static_cast<int>(Key::kCount); ++i) {
      // The match is exact: "size" takes the shared string, "Size" gets a new one.
      if (std::strcmp(key, kKeyTexts[i]) == 0) {
        text_ = jdk->keys[i];
        return;
      }
    }
    local_.reset(env->NewStringUTF(key));
    if (clear_exception(env)) local_.reset();
    text_ = local_.get();
  }
  explicit operator bool() const { return text_ != nullptr; }
  jstring get() const { return text_; }

 private:
  LocalRef<jstring> local_;
  // Borrowed from the table or from local_, so it is not deleted through this pointer and must not
  // be used after this object is gone.
  jstring text_ = nullptr;
};

// Runs `use` with the classes and the key's string when `map` is a java.util.Map; otherwise, or
// when the key cannot be made, gives `absent`.
template <typename T, typename Use>
T with_map(JNIEnv* env, jobject map, const char* key, T absent, Use use) {
  const JdkClasses* jdk = jdk_classes(env);
  // Tested before the key is made, so a null or a non-map creates no string.
  if (jdk == nullptr || !is_instance(env, map, jdk->map)) return absent;
  const KeyText text(env, jdk, key);
  return text ? use(jdk, text.get()) : absent;
}

}  // namespace

const JdkClasses* jdk_classes(JNIEnv* env) {
  static std::mutex mutex;
  static JdkClasses classes;
  static std::atomic<bool> ready{false};
  // Pairs with the release store below: a thread that sees true here also sees the fields written
  // before it.
  if (ready.load(std::memory_order_acquire)) return &classes;
  std::lock_guard<std::mutex> lock(mutex);
  // Tested again under the lock, since another thread may have finished while this one waited. The
  // && chain keeps the order, as methods need the classes; a failure leaves `ready` false and the
  // next call tries again.
  if (!ready.load(std::memory_order_relaxed) && resolve_classes(env, classes) &&
      resolve_methods(env, classes) && resolve_strings(env, classes)) {
    ready.store(true, std::memory_order_release);
  }
  return ready.load(std::memory_order_relaxed) ? &classes : nullptr;
}

bool is_instance(JNIEnv* env, jobject object, jclass cls) {
  // IsInstanceOf answers true for a null object, hence the separate test.
  return object != nullptr && env->IsInstanceOf(object, cls);
}

jboolean map_bool(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key) {
  return bool_value(env, jdk, map, jdk->key(key));
}
jint map_int(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key) {
  return int_value(env, jdk, map, jdk->key(key));
}
jlong map_long(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key) {
  return long_value(env, jdk, map, jdk->key(key));
}
LocalRef<jobject> map_object(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key) {
  return lookup(env, jdk, map, jdk->key(key));
}
void map_put_long(JNIEnv* env, const JdkClasses* jdk, jobject map, Key key, jlong value) {
  put_long(env, jdk, map, jdk->key(key), value);
}

}  // namespace halvex

using halvex::JdkClasses;

jboolean map_get_bool_value(JNIEnv* env, jobject map, const char* key) {
  return halvex::with_map(
      env, map, key, halvex::kAbsentBool,
      [&](const JdkClasses* jdk, jstring k) { return halvex::bool_value(env, jdk, map, k); });
}

jint map_get_int_value(JNIEnv* env, jobject map, const char* key) {
  return halvex::with_map(env, map, key, halvex::kAbsentInt, [&](const JdkClasses* jdk, jstring k) {
    return halvex::int_value(env, jdk, map, k);
  });
}

jlong map_get_long_value(JNIEnv* env, jobject map, const char* key) {
  return halvex::with_map(
      env, map, key, halvex::kAbsentLong,
      [&](const JdkClasses* jdk, jstring k) { return halvex::long_value(env, jdk, map, k); });
}

jobject map_get_object_value(JNIEnv* env, jobject map, const char* key) {
  // release hands the reference to the caller; otherwise the LocalRef would delete it on the way
  // out.
  return halvex::with_map(
      env, map, key, static_cast<jobject>(nullptr),
      [&](const JdkClasses* jdk, jstring k) { return halvex::lookup(env, jdk, map, k).release(); });
}

void map_set_object_value(JNIEnv* env, jobject map, const char* key, jobject value) {
  // with_map needs a result type, so the writers use a bool and drop it.
  halvex::with_map(env, map, key, false, [&](const JdkClasses* jdk, jstring k) {
    halvex::put_object(env, jdk, map, k, value);
    return true;
  });
}

void map_set_long_value(JNIEnv* env, jobject map, const char* key, jlong value) {
  halvex::with_map(env, map, key, false, [&](const JdkClasses* jdk, jstring k) {
    halvex::put_long(env, jdk, map, k, value);
    return true;
  });
}
