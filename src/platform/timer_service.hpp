#pragma once
// The thread timer service: periodic millisecond timers whose expiries are
// delivered through the owning thread's event loop.

#include <cstdint>

namespace vorn::platform {

// Message number handed to the expiry procedure for a timer expiry.
inline constexpr uint32_t MensagemTimer = 275;

using ProcedimentoTimer = void (*)(uint32_t mensagem, int32_t identificador);

// Creates a periodic timer of the calling thread. Returns its identifier,
// nonzero and unique among the thread's live timers, or 0 when none was made.
int32_t SetTimer(int32_t intervaloMs, ProcedimentoTimer procedimento);
// Destroys a timer of the calling thread; false when no such timer lives.
bool KillTimer(int32_t identificador);

}  // namespace vorn::platform
