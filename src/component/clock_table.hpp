#pragma once
// The clock table: one entry per terminal address, and the one place that
// writes it. The exchange reports how it ended; the table decides what that
// means for the entry.

#include <array>
#include <cstdint>
#include <string>

#include <vorn/cVornDll.hpp>

#include "link/outcome.hpp"
#include "protocol/reply_kind.hpp"

namespace vorn {

// One entry of the clock table: what getFuncaoRelogio, getDadosRelogio and
// chegaramDadosRelogio report.
struct ClockEntry {
  int32_t function = MensagemStatus;  // a FuncaoRelogio
  std::string data;
  int16_t answer = Aguardando;  // an EnResposta
};

inline constexpr int32_t ClockCount = 33;

class ClockTable final : public link::OutcomeRecorder {
 public:
  // The entry of `clock`; RuntimeError 9 outside 0..32.
  ClockEntry& at(int32_t clock);
  const ClockEntry& at(int32_t clock) const;
  // Writes what `what` means for the entry of `clock` under a command
  // expecting `kind`. An address with no entry records nothing.
  void record(int32_t clock, protocol::ReplyKind kind, const link::Outcome& what) override;

 private:
  std::array<ClockEntry, ClockCount> entries_{};
};

}  // namespace vorn
