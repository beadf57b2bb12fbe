/*
 * Calls static Java methods by name and copies Java strings out of the VM. A call finds the class,
 * then the method, then runs it, and after each step a pending exception is printed and cleared so
 * that JNI can be used again. The first step that fails ends the call and is named to the caller.
 */
#include "static_calls.h"

#include <cstring>

#include "jni_guards.h"

namespace halvex_kit {
namespace {

// Describes and clears a pending exception; true if one was pending.
bool threw(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

jvalue call(JNIEnv* env, jclass cls, jmethodID id, char result_type, va_list args) {
  // Zeroed, so that a void call also returns a defined value.
  jvalue result{};
  switch (result_type) {
    case 'V':
      env->CallStaticVoidMethodV(cls, id, args);
      break;
    case 'Z':
      result.z = env->CallStaticBooleanMethodV(cls, id, args);
      break;
    case 'I':
      result.i = env->CallStaticIntMethodV(cls, id, args);
      break;
    case 'J':
      result.j = env->CallStaticLongMethodV(cls, id, args);
      break;
    default:  // 'L' or '[': the other results are not used
      result.l = env->CallStaticObjectMethodV(cls, id, args);
  }
  return result;
}

}  // namespace

std::optional<jvalue> call_static_v(JNIEnv* env, const char** failed_at, const char* cls,
                                    const char* method, const char* sig, va_list args) {
  const halvex::LocalRef<jclass> c(env, env->FindClass(cls));
  if (threw(env) || !c) {
    *failed_at = cls;
    return std::nullopt;
  }
  const jmethodID id = env->GetStaticMethodID(c.get(), method, sig);
  if (threw(env) || id == nullptr) {
    *failed_at = method;
    return std::nullopt;
  }
  // The character after the last ')' starts the return type: "(Ljava/lang/String;)J" gives 'J'.
  const jvalue result = call(env, c.get(), id, std::strrchr(sig, ')')[1], args);
  if (threw(env)) {
    *failed_at = method;
    return std::nullopt;
  }
  return result;
}

std::optional<jvalue> call_static(JNIEnv* env, const char** failed_at, const char* cls,
                                  const char* method, const char* sig, ...) {
  va_list args;
  va_start(args, sig);
  const auto result = call_static_v(env, failed_at, cls, method, sig, args);
  va_end(args);
  return result;
}

UtfChars::UtfChars(JNIEnv* env, jstring text) noexcept
    : env_(env), text_(text), chars_(env->GetStringUTFChars(text, nullptr)) {
  if (chars_ == nullptr) halvex::clear_exception(env);
}

UtfChars::~UtfChars() {
  if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
}

std::string utf_string(JNIEnv* env, jstring text) {
  const UtfChars chars(env, text);
  // Copied before the guard releases the characters. Modified UTF-8 writes U+0000 as two non-zero
  // bytes, so such a character does not cut the copy short.
  return chars.get() == nullptr ? std::string() : std::string(chars.get());
}

}  // namespace halvex_kit
