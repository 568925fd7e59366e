#pragma once
// Settings and report of one instance's exchanges: how many attempts and how
// long a reply may take, per kind of command or for the next command only,
// and what the last command's exchange did on the line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// The kinds of command a setting applies to.
enum class ExchangeKind : int32_t {
  Status = 0,              // baSolicitaStatus
  Collection = 1,          // rtColetaMantendo, baColetaMantendo
  DeletingCollection = 2,  // rtColetaEliminando, baColetaEliminando
  Command = 3,             // every command that expects an acknowledge
};

// Unset fields keep the defaults: three attempts (one for the deleting
// collections), and the reply time-out the last online command left in force
// (200 ms from construction, 400 ms after a card command, 2000 ms after
// rtLimpaListaControle). The late window (how long after a command to the
// same terminal gave up this one waits for a quiet line, and how long a copy
// of the last reply is held for the real answer to follow), unset, is learnt
// from the line (see LineLatency::lateWindowMs); a host that knows its line
// answers at once or never (a bench cable, a test double) may set it, 0 for
// none.
//
// `unlessQuiet` (for the next command only): a frame of the terminal met
// before the first write (since the command before, in a late window's wait
// or in the wait after "no record left") means its answer to an earlier
// frame is still coming: nothing is written, the exchange ends NotSent with
// the frame counted in lateFrames or repeatsDropped. For a command that must
// not go out behind an answer it has not seen (a collection pointer's save).
struct ExchangeOptions {
  std::optional<int32_t> attempts{};        // 1 or more
  std::optional<int32_t> replyTimeoutMs{};  // 1 or more
  std::optional<int32_t> lateWindowMs{};    // 0 to 60000
  bool unlessQuiet = false;
};

// What this instance has learnt of its line's latency: how long a terminal
// takes to answer beyond the wire time of the bytes both ways (a device
// server's network, a converter's buffering, the terminal's turnaround),
// smoothed with its spread as TCP smooths its round trip.
struct LineLatency {
  std::chrono::microseconds smoothed{0};  // end of our write to the reply's last byte, less the reply's wire time
  std::chrono::microseconds spread{0};    // smoothed mean deviation of the same
  int32_t samples = 0;                    // replies measured since the line opened (0: only the probe, if any)
  // The longest a reply may take on this line by the estimate: the wire time
  // of the largest reply plus smoothed + 4 x spread, bounded. What the
  // collection engine and the scan wait instead of the commands' intervals.
  int32_t replyBoundMs = 0;
  // How long after an attempt gave up a late reply may still come; the next
  // frame to that terminal waits for a quiet line within it.
  int32_t lateWindowMs = 0;
};

// What the last command's exchange did.
struct ExchangeReport {
  enum class End : int32_t {
    NotSent = 0,       // nothing was written (no command yet, or it failed before sending)
    Reply = 1,         // a valid reply from the clock ended it
    InvalidReply = 2,  // the last attempt ended on a frame that was not this clock's answer
    TimedOut = 3,      // no reply within the time-out on the last attempt
    LineLost = 4,      // the line went away (DeviceError raised)
    WriteFailed = 5,   // the line took not the whole frame (DeviceError raised)
    Collision = 6,     // the last attempt's echo was not our frame (echo suppression on)
  };
  uint64_t number = 0;  // counts this instance's exchanges, from 1: tells whether any went between two
  int32_t clock = -1;
  ExchangeKind kind = ExchangeKind::Command;
  int32_t replyTimeoutMs = 0;  // the reply time-out the command ran with
  int32_t attempts = 0;        // frames written
  int32_t framesSkipped = 0;   // frames from other addresses, and frames with a wrong checksum or end byte
  int32_t echoesDropped = 0;   // copies of our own frame, from an echoing converter
  int32_t collisions = 0;      // echoes that were not our frame: another sender on the line
  int32_t lateFrames = 0;  // frames from the clock after an attempt gave up: counted, never taken for a later command
  int32_t repeatsDropped = 0;  // copies of the reply taken just before, not taken for this command's answer
  int32_t quietWaitMs = 0;     // waited for a quiet line before the first write (a late window was open, or
                               // the reply before was "no record left")
  LineLatency latency;         // the estimate after this exchange
  End end = End::NotSent;
  std::chrono::microseconds elapsed{0};
};

// Why the last InitComPort returned false (number 0: it succeeded, or none ran).
struct OpenError {
  int32_t number = 0;
  std::string message;
};

}  // namespace vorn
