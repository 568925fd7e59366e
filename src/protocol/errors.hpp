#pragma once
// Raising the numbered run-time errors with a message in words.

#include <cstdint>
#include <string>

#include <vorn/error.hpp>

namespace vorn::protocol {

[[noreturn]] inline void fail(int32_t number, const std::string& message) { throw RuntimeError(number, message); }

[[noreturn]] inline void invalidArgument(const std::string& what) {
  fail(errc::InvalidArgument, "invalid argument: " + what);
}

[[noreturn]] inline void overflow(const std::string& what) { fail(errc::Overflow, "overflow: " + what); }

}  // namespace vorn::protocol
