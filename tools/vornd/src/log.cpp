#include "log.hpp"

#include <unistd.h>

#include <cstdio>

namespace vornd {
namespace {

void hexEscape(std::string& out, const char* format, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

// The length of the valid UTF-8 sequence at s[i] (1 to 4) and its code
// point, or 0: a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate or a code point past U+10FFFF.
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t min = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Code points that move or reorder text on a terminal or in a viewer.
bool unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C || cp == 0xFEFF;
}

}  // namespace

std::string escapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8At(s, i, cp);
    if (n == 0) {
      hexEscape(out, "\\x%02X", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (cp == '\\') out += "\\\\";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (unprintable(cp)) hexEscape(out, cp < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
    else out.append(s, i, n);
    i += n;
  }
  return out;
}

void log(Priority p, const std::string& message) {
  // One write per line, so that lines from several threads never interleave.
  std::string line = "<" + std::to_string(static_cast<int>(p)) + ">" + escapeForLog(message) + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

}  // namespace vornd
