#pragma once
// Frames in tests are written as hex text: "FE 05 1F 00 1A F0". The wire
// knowledge itself is in support/wire.hpp, shared with fuzzers and benchmarks.

#include <string>
#include <string_view>

#include "support/wire.hpp"

namespace vorn::test {
using wire::hex;
using wire::reply;
using wire::toHex;
}  // namespace vorn::test

// The earlier Portuguese names, for tests being edited elsewhere meanwhile;
// they go once those have moved to the names above.
namespace vorn::teste {
using namespace vorn::test;
inline std::string paraHex(std::string_view bytes) { return wire::toHex(bytes); }
inline std::string resposta(int endereco, int funcao, std::string_view payload = {}) {
  return wire::reply(endereco, funcao, payload);
}
}  // namespace vorn::teste
