// One character of UTF-8 text at a time, shared by the readers that check
// text before they keep or write it (Latin-1 names, the XML writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drel {

struct Utf8Char {
  // No character: bytes that are no UTF-8 (a stray or missing continuation
  // byte, an overlong form, a surrogate, a code point past U+10FFFF).
  static constexpr uint32_t kNotUtf8 = 0xFFFFFFFFu;
  uint32_t code = kNotUtf8;
  size_t len = 1;  // bytes taken; one for bytes that are no UTF-8
};

// The character that starts at in[i] (i < in.size()).
inline Utf8Char NextUtf8(std::string_view in, size_t i) {
  const auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) return {b0, 1};
  const size_t len = b0 >= 0xF5 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (!len || len > in.size() - i) return {};
  uint32_t code = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(in[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    code = code << 6 | (b & 0x3F);
  }
  static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (code < kLeast[len] || surrogate || code > 0x10FFFF) return {};
  return {code, len};
}

}  // namespace drel
