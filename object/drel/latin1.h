// Text the engine keeps as bytes 0 to 255 (Latin-1: font text, layer names)
// made from UTF-8 text (what the XML parser hands its content handlers), and
// the words with which a text beyond U+00FF is refused, shared by the native
// readers and the Python conversions (pylatin1.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "drel/utf8.h"

namespace drel {

// A character that is not Latin-1: its code point (or kNotUtf8 for bytes
// that are no UTF-8) and its index, counted in characters.
struct NotLatin1 {
  static constexpr uint32_t kNotUtf8 = Utf8Char::kNotUtf8;
  uint32_t code = 0;
  size_t index = 0;
};

// "<what> holds the characters U+0000 to U+00FF only (bytes 0 to 255);
// U+20AC at index 1 is not one of them".
inline std::string Latin1RefusalText(const char* what, const NotLatin1& bad) {
  char code[32];
  if (bad.code == NotLatin1::kNotUtf8) std::snprintf(code, sizeof code, "a byte that is not UTF-8");
  else std::snprintf(code, sizeof code, "U+%04X", unsigned(bad.code));
  std::string text = what ? what : "text";
  text += " holds the characters U+0000 to U+00FF only (bytes 0 to 255); ";
  text += code;
  text += " at index " + std::to_string(bad.index) + " is not one of them";
  return text;
}

// UTF-8 text as Latin-1 bytes, one byte per character. False when a
// character lies beyond U+00FF or the bytes are not UTF-8: `out` is then
// left as it was and `bad` (when given) says where.
inline bool Utf8ToLatin1(std::string_view in, std::string& out, NotLatin1* bad = nullptr) {
  std::string text;
  text.reserve(in.size());
  size_t index = 0;
  for (size_t i = 0; i < in.size(); ++index) {
    const Utf8Char c = NextUtf8(in, i);
    if (c.code > 0xFF) {
      if (bad) *bad = {c.code, index};
      return false;
    }
    text += static_cast<char>(c.code);
    i += c.len;
  }
  out = std::move(text);
  return true;
}

}  // namespace drel
