// testkit: static calls into the VM and the characters of Java strings, on the JNI guards.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <optional>
#include <string>

namespace halvex_kit {

// Calls the static method `method` of `cls` with the arguments in `args`, choosing the call by
// the return type at the end of `sig` (an object result is a new local reference, the caller's).
// Nothing, with `failed_at` naming the class or the method, when the class or method is missing
// or the call threw; the exception is then described on the VM's error stream and cleared.
std::optional<jvalue> call_static_v(JNIEnv* env, const char** failed_at, const char* cls,
                                    const char* method, const char* sig, va_list args);
// The same with the arguments in place.
std::optional<jvalue> call_static(JNIEnv* env, const char** failed_at, const char* cls,
                                  const char* method, const char* sig, ...);

// The modified UTF-8 characters of a Java string, held for the guard's lifetime; null (exception
// cleared) when the VM gave none.
class UtfChars {
 public:
  UtfChars(JNIEnv* env, jstring text) noexcept;
  ~UtfChars();
  UtfChars(const UtfChars&) = delete;
  UtfChars& operator=(const UtfChars&) = delete;

  const char* get() const noexcept { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_;
};

// The characters of a non-null Java string as GetStringUTFChars gives them; "" when the VM gave
// none.
std::string utf_string(JNIEnv* env, jstring text);

}  // namespace halvex_kit
