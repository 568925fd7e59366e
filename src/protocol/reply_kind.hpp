#pragma once
// What reply a command expects, and the one rule of which function bytes
// answer it. The command table gives each row a kind, the exchange holds
// back a frame whose function the kind does not expect, the clock table
// classifies the reply it takes by it, and the host sets its exchange
// options per ExchangeKind, which the kind and the row's "deleting" fact
// make.

#include <cstdint>

#include <vorn/cVornDll.hpp>
#include <vorn/exchange.hpp>

namespace vorn::protocol {

enum class ReplyKind : std::int32_t {
  Status = 0,        // a status payload (function 0)
  Collection = 1,    // a record (function 0), or "nothing left" (15)
  Acknowledged = 2,  // an acknowledge (15) or a refusal (14)
};

// The classification (what getFuncaoRelogio reports) of a valid reply with
// function byte `function` to a command expecting `kind`: MensagemDesconhecida
// for a function the kind is not answered with.
constexpr FuncaoRelogio classifyReply(std::uint8_t function, ReplyKind kind) {
  switch (kind) {
    case ReplyKind::Status:
      if (function == 0) return MensagemStatus;
      break;
    case ReplyKind::Collection:
      if (function == 0) return MensagemTemDados;
      if (function == 15) return MensagemNaoTemDados;
      break;
    case ReplyKind::Acknowledged:
      if (function == 14) return MensagemErro;
      if (function == 15) return MensagemOK;
      break;
  }
  return MensagemDesconhecida;
}

// Whether `function` is one a command expecting `kind` is answered with.
constexpr bool expectsFunction(ReplyKind kind, std::uint8_t function) {
  return classifyReply(function, kind) != MensagemDesconhecida;
}

// The kind of exchange a command is, for its options and its report. A
// deleting collection (a repeated frame could remove a record whose reply
// was lost) is a kind of its own: it makes one attempt unless the host sets
// more.
constexpr ExchangeKind exchangeKindOf(ReplyKind kind, bool deleting) {
  switch (kind) {
    case ReplyKind::Status: return ExchangeKind::Status;
    case ReplyKind::Collection: return deleting ? ExchangeKind::DeletingCollection : ExchangeKind::Collection;
    case ReplyKind::Acknowledged: break;
  }
  return ExchangeKind::Command;
}

}  // namespace vorn::protocol
