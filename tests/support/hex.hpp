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
