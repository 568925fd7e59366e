#pragma once
// Frames in tests are written as hex text: "FE 05 1F 00 1A F0". The wire
// knowledge itself is in support/wire.hpp, shared with fuzzers and benchmarks.

#include <string>
#include <string_view>

#include "support/wire.hpp"

namespace vorn::teste {

using wire::hex;
// Bytes to hex text, upper case, one blank between bytes.
inline std::string paraHex(std::string_view bytes) { return wire::toHex(bytes); }
// A reply frame from a terminal: checksum and delimiters added.
inline std::string resposta(int endereco, int funcao, std::string_view payload = {}) {
  return wire::reply(endereco, funcao, payload);
}

}  // namespace vorn::teste
