#include "names.h"

#include "jni_guards.h"

namespace halvex {
namespace {

constexpr char32_t kEscapeBase = 0xDC00;  // U+DC80..U+DCFF stand for the bytes 0x80..0xFF

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `s` (1 to 4), or 0 when the byte there starts none.
// Overlong forms, encoded surrogates and values above U+10FFFF are not valid.
int sequence_length(const unsigned char* s, char32_t& cp) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int n;
  char32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s[1] < lo || s[1] > hi) return 0;
  for (int i = 1; i < n; ++i) {
    if (!is_continuation(s[i])) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp == 0) {
    out += "\xC0\x80";  // as the VM's own conversion writes NUL, so the C string stays whole
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_high_surrogate(jchar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(jchar c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::u16string utf16_from_bytes(const char* bytes) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  while (*s != 0) {
    char32_t cp;
    const int n = sequence_length(s, cp);
    if (n == 0) {
      out += static_cast<char16_t>(kEscapeBase + *s);
      ++s;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    s += n;
  }
  return out;
}

std::string bytes_from_utf16(const jchar* text, jsize length) {
  // Most names are ASCII, whose bytes are its characters: copied one for one up to the first
  // character that is not (or a NUL, which takes two bytes), the rest converted from there.
  std::string out(static_cast<size_t>(length), '\0');
  jsize i = 0;
  while (i < length && text[i] != 0 && text[i] < 0x80) {
    out[static_cast<size_t>(i)] = static_cast<char>(text[i]);
    ++i;
  }
  if (i == length) return out;
  out.resize(static_cast<size_t>(i));
  for (; i < length; ++i) {
    const jchar c = text[i];
    if (is_high_surrogate(c) && i + 1 < length && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out += static_cast<char>(c - kEscapeBase);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

jstring name_to_java(JNIEnv* env, const char* bytes) {
  const std::u16string text = utf16_from_bytes(bytes);
  jstring result =
      env->NewString(reinterpret_cast<const jchar*>(text.data()), static_cast<jsize>(text.size()));
  if (clear_exception(env)) return nullptr;
  return result;
}

bool name_from_java(JNIEnv* env, jstring text, std::string& bytes) {
  if (text == nullptr) return false;
  const jsize length = env->GetStringLength(text);
  const CriticalChars chars(env, text);
  if (chars.get() == nullptr) {
    clear_exception(env);
    return false;
  }
  bytes = bytes_from_utf16(chars.get(), length);
  return true;
}

}  // namespace halvex
