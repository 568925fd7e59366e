#pragma once
// Raising the numbered run-time errors with a message in words.

#include <cstdint>
#include <string>

#include <vorn/error.hpp>

namespace vorn::protocol {

[[noreturn]] inline void falha(int32_t numero, const std::string& mensagem) { throw RuntimeError(numero, mensagem); }

[[noreturn]] inline void argumentoInvalido(const std::string& oQue) {
  falha(errc::InvalidArgument, "invalid argument: " + oQue);
}

[[noreturn]] inline void estouro(const std::string& oQue) { falha(errc::Overflow, "overflow: " + oQue); }

}  // namespace vorn::protocol
