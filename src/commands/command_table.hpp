#pragma once
// The command table: one row per command method, with everything about the
// command that is not its frame layout. The methods, the frame routines, the
// trace masking, the C interface's list (vorn_commands), the Python module
// and the test and fuzz lists all read it; adding a command is one row here,
// its frame routine, and its test row.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "protocol/reply_kind.hpp"

namespace vorn::commands {

// What reply a command expects (the clock table classifies replies by it).
using Kind = protocol::ReplyKind;

// Bytes of a frame that carry a password, counted from the start byte.
struct ByteRange {
  uint8_t first = 0;
  uint8_t count = 0;  // 0: the frame carries no password
};

inline constexpr int32_t TimeoutInForce = 0;
inline constexpr int32_t VariableLength = -1;

struct Command {
  std::string_view method;  // the cVornDll method and, with "vorn_" before it, the C function
  int32_t code;             // the function byte
  int32_t length;           // the length byte; VariableLength when it depends on the arguments
  Kind kind;
  int32_t attempts;   // 3; 1 where a repeated frame could remove a record whose reply was lost
  int32_t timeoutMs;  // the reply time-out an online command sets; TimeoutInForce: it runs with the one in force
  // The C interface's arguments after the handle, in order:
  //   i  a 32-bit integer        s  text (NULL is error 5)
  //   t  display text (16 characters read)
  //   d  a date (NULL: the present time)        o  optional text (NULL: omitted)
  //   n  an optional 32-bit integer (NULL: omitted)
  //   7  seven 32-bit integers   F  sixteen 32-bit integers
  std::string_view arguments;
  ByteRange secret;  // the password's bytes, when the frame carries one

  // A collection that removes the record it sends: one attempt, since a
  // repeated frame would remove the next record while the reply to the
  // first was lost.
  constexpr bool deleting() const { return kind == Kind::Collection && attempts == 1; }
};

// The reply time-outs the online commands set.
inline constexpr int32_t TimeoutDefault = 200;
inline constexpr int32_t TimeoutCard = 400;
inline constexpr int32_t TimeoutClearList = 2000;

inline constexpr Kind St = Kind::Status;
inline constexpr Kind Co = Kind::Collection;
inline constexpr Kind Ak = Kind::Acknowledged;

// clang-format off
inline constexpr std::array<Command, 35> table{{
//  method                      code  length          kind att  time-out          arguments  password
  {"rtInsereCartao",            0x00, 11,             Ak,  3,   TimeoutCard,      "iss",     {12, 3}},
  {"rtRetiraCartao",            0x01, 8,              Ak,  3,   TimeoutCard,      "is",      {}},
  {"rtLimpaListaControle",      0x02, 0,              Ak,  3,   TimeoutClearList, "i",       {}},
  {"rtAtualizaData",            0x05, 7,              Ak,  3,   TimeoutDefault,   "id",      {}},
  {"rtTipoAcionamento",         0x07, 1,              Ak,  3,   TimeoutDefault,   "ii",      {}},
  {"rtColetaMantendo",          0x0E, 0,              Co,  3,   TimeoutDefault,   "i",       {}},
  {"rtColetaEliminando",        0x0F, 0,              Co,  1,   TimeoutDefault,   "i",       {}},
  {"rtEnviaMsg",                0x11, 16,             Ak,  3,   TimeoutDefault,   "it",      {}},
  // The password, with release kind 2 only, follows the kind byte.
  {"rtEnviaLiberacao",          0x12, VariableLength, Ak,  3,   TimeoutDefault,   "iioon",   {5, 3}},
  {"rtEnviaSinalSonoro",        0x1C, 1,              Ak,  3,   TimeoutDefault,   "ii",      {}},
  {"rtTipoViolacao",            0x22, 2,              Ak,  3,   TimeoutDefault,   "iii",     {}},
  {"rtParametros",              0x23, 8,              Ak,  3,   TimeoutDefault,   "iiiiiii", {}},
  {"rtLerTeclado",              0x24, 3,              Ak,  3,   TimeoutDefault,   "iiii",    {}},
  {"baInsereCartao",            0x00, 11,             Ak,  3,   TimeoutInForce,   "isiii",   {}},
  {"baRetiraCartao",            0x01, 8,              Ak,  3,   TimeoutInForce,   "is",      {}},
  {"baLimpaProgramacao",        0x02, 1,              Ak,  3,   TimeoutInForce,   "ii",      {}},
  {"baAtualizaFeriados",        0x04, 60,             Ak,  3,   TimeoutInForce,   "i",       {}},
  {"baAtualizaData",            0x05, 7,              Ak,  3,   TimeoutInForce,   "id",      {}},
  {"baProgramaMsg",             0x06, 17,             Ak,  3,   TimeoutInForce,   "iit",     {}},
  {"baProgramaAcionamento",     0x07, 3,              Ak,  3,   TimeoutInForce,   "iis",     {}},
  {"baAlteraTurno",             0x08, 17,             Ak,  3,   TimeoutInForce,   "iiF",     {}},
  {"baProgramaSirene",          0x09, 8,              Ak,  3,   TimeoutInForce,   "iiiiii7", {}},
  {"baLimpaBufferColeta",       0x0B, 0,              Ak,  3,   TimeoutInForce,   "i",       {}},
  {"baSalvaPonteiroColeta",     0x0C, 0,              Ak,  3,   TimeoutInForce,   "i",       {}},
  {"baRestauraPonteiroColeta",  0x0D, 0,              Ak,  3,   TimeoutInForce,   "i",       {}},
  {"baColetaEliminando",        0x0F, 0,              Co,  1,   TimeoutInForce,   "i",       {}},
  {"baColetaMantendo",          0x0E, 0,              Co,  3,   TimeoutInForce,   "i",       {}},
  {"baAlteraJornada",           0x10, 8,              Ak,  3,   TimeoutInForce,   "ii7",     {}},
  {"baInsereCodAlternativo",    0x13, 11,             Ak,  3,   TimeoutInForce,   "iss",     {}},
  {"baRetiraCodAlternativo",    0x14, 3,              Ak,  3,   TimeoutInForce,   "is",      {}},
  {"baIniciaBackUp",            0x15, 0,              Ak,  3,   TimeoutInForce,   "i",       {}},
  {"baProgramaContadorAcesso",  0x16, 2,              Ak,  3,   TimeoutInForce,   "iii",     {}},
  {"baProgramaAmostragem",      0x1D, 1,              Ak,  3,   TimeoutInForce,   "ii",      {}},
  {"baProgramaHorarioVerao",    0x1E, 4,              Ak,  3,   TimeoutInForce,   "iiiii",   {}},
  {"baSolicitaStatus",          0x1F, 0,              St,  3,   TimeoutInForce,   "i",       {}},
}};
// clang-format on

// What the exchange can carry out: the kind it classifies replies by, and
// one or three attempts, one only for the deleting collections.
consteval bool wellFormed() {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& c = table[i];
    if (c.attempts != 1 && c.attempts != 3) return false;
    if (c.attempts == 1 && c.kind != Kind::Collection) return false;
    if (c.code < 0 || c.code > 255 || c.length < VariableLength || c.length > 255) return false;
    if (c.method.starts_with("ba") != (c.timeoutMs == TimeoutInForce)) return false;
    if (c.arguments.empty() || c.arguments[0] != 'i') return false;  // the clock address comes first
    for (std::size_t j = 0; j < i; ++j)
      if (table[j].method == c.method) return false;
  }
  return true;
}
static_assert(
    wellFormed(),
    "every row: 3 attempts or a collection of 1, a byte code, a time-out set by rt commands only, unique names");

// The row of `method`; a name with no row does not compile.
consteval const Command& row(std::string_view method) {
  for (const Command& c : table)
    if (c.method == method) return c;
  throw std::logic_error("no such command");
}

// The row of `method`, or nullptr.
constexpr const Command* find(std::string_view method) {
  for (const Command& c : table)
    if (c.method == method) return &c;
  return nullptr;
}

}  // namespace vorn::commands
