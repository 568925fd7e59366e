#include "protocol/display_text.hpp"

#include <cstdio>
#include <optional>

#include "protocol/errors.hpp"

namespace vorn::protocol {
namespace {

constexpr std::size_t LarguraDisplay = 16;

// Code points of well-formed UTF-8, or nothing when the text is not UTF-8.
std::optional<std::u32string> decodificaUtf8(std::string_view s) {
  std::u32string saida;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int extra;
    char32_t cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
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
      return std::nullopt;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    saida += cp;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return saida;
}

}  // namespace

std::string TextoDisplay(std::string_view texto) {
  std::string bytes;
  if (auto pontos = decodificaUtf8(texto)) {
    for (std::size_t i = 0; i < pontos->size() && i < LarguraDisplay; ++i) {
      char32_t cp = (*pontos)[i];
      if (cp > 0xFF)
        argumentoInvalido("display character U+" + [&] {
          char b[16];
          std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(cp));
          return std::string(b);
        }() + " has no single-byte form");
      bytes += static_cast<char>(cp);
    }
  } else {
    bytes = std::string(texto.substr(0, LarguraDisplay));
  }
  bytes.resize(LarguraDisplay, ' ');
  return bytes;
}

}  // namespace vorn::protocol
