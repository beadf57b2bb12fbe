// File names between the system's bytes and Java strings.
//
// Linux names are arbitrary bytes, usually UTF-8 with characters outside the Basic Multilingual
// Plane. Both directions are lossless: valid UTF-8 becomes UTF-16 (surrogate pairs above
// U+FFFF), and every byte that is not part of a valid sequence becomes the lone surrogate
// U+DC80 + byte, which turns back into that byte on the way out. For valid UTF-8 inside the
// BMP the result equals NewStringUTF / GetStringUTFChars.
#pragma once

#include <jni.h>

#include <string>

namespace halvex {

// A new local reference to the Java string of `bytes`, or null (exception cleared) on failure.
jstring name_to_java(JNIEnv* env, const char* bytes);

// The bytes of a Java string; false (exception cleared) for null or when the VM fails.
bool name_from_java(JNIEnv* env, jstring text, std::string& bytes);

// The pure conversions behind the two functions above.
std::u16string utf16_from_bytes(const char* bytes);
std::string bytes_from_utf16(const jchar* text, jsize length);

}  // namespace halvex
