/*
 * Turns host text into a fixed 16-byte field, one byte per character. The loop tries to decode
 * UTF-8 at the current position and falls back to the raw byte when that fails, so one text may
 * mix both encodings. Since an accepted character adds exactly one byte, the output size serves as
 * both the stop condition and the character position in error messages.
 */
#include "protocol/display_text.hpp"

#include <cstdio>

#include "protocol/errors.hpp"

namespace vorn::protocol {
namespace {

constexpr std::size_t DisplayWidth = 16;

// The code point of the well-formed UTF-8 sequence at s[i], and its length;
// length 0 when no well-formed sequence starts there.
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t extra;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Rejects a sequence cut off by the end of the text before its missing bytes would be read.
  if (s.size() - i <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return extra + 1;
}

}  // namespace

std::string displayBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(DisplayWidth);
  for (std::size_t i = 0; i < text.size() && bytes.size() < DisplayWidth;) {
    char32_t cp;
    std::size_t n = utf8Sequence(text, i, cp);
    if (n == 0) {
      cp = static_cast<unsigned char>(text[i]);
      n = 1;
    }
    if (cp == 0)
      invalidArgument("display text (msgDisplay) holds a NUL byte at character " + std::to_string(bytes.size() + 1));
    if (cp > 0xFF) {
      char b[16];
      std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(cp));
      invalidArgument("display character " + std::to_string(bytes.size() + 1) + " (msgDisplay), U+" + b +
                      ", has no single-byte form");
    }
    bytes += static_cast<char>(cp);
    i += n;
  }
  // Only lengthens, since the loop stops at 16; empty text becomes all blanks.
  bytes.resize(DisplayWidth, ' ');
  return bytes;
}

}  // namespace vorn::protocol
