#pragma once
// The clock table: one entry per terminal address, and the one place that
// writes it. The exchange reports how it ended; the table decides what that
// means for the entry.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <vorn/cVornDll.hpp>

namespace vorn {

// One entry of the clock table.
struct EstadoRelogio {
  int32_t Funcao = MensagemStatus;
  std::string Dados;
  int16_t Resposta = Aguardando;
};

inline constexpr int32_t QuantidadeRelogios = 33;

// Kinds of command (what reply a command expects).
inline constexpr int32_t ComandoStatus = 0;
inline constexpr int32_t ComandoColeta = 1;
inline constexpr int32_t ComandoConfirmado = 2;

// Classification (a FuncaoRelogio value) of a valid reply's function byte
// under the kind of command in flight.
int32_t ClassificaResposta(int32_t funcao, int32_t tipoComando);

namespace outcome {
// A well-formed frame from the clock the command went to.
struct Reply {
  uint8_t function = 0;
  std::string_view payload;
};
// A frame that is not this clock's answer: another address, or a frame that
// came to its end with a wrong checksum or end byte.
struct Invalid {};
// No reply within the time-out.
struct TimedOut {};
}  // namespace outcome
using Outcome = std::variant<outcome::Reply, outcome::Invalid, outcome::TimedOut>;

class ClockTable {
 public:
  // The entry of `clock`; RuntimeError 9 outside 0..32.
  EstadoRelogio& at(int32_t clock);
  const EstadoRelogio& at(int32_t clock) const;
  // Writes what `what` means for the entry of `clock` under a command of
  // kind `kind`. An address with no entry records nothing.
  void record(int32_t clock, int32_t kind, const Outcome& what);

 private:
  std::array<EstadoRelogio, QuantidadeRelogios> entries_{};
};

}  // namespace vorn
