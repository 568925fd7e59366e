#pragma once
// How an exchange, or a step of it, ended for the clock it talked to, and
// the interface that is told: the exchange reports, the component's clock
// table decides what that means for the clock's entry.

#include <cstdint>
#include <string_view>
#include <variant>

#include "protocol/reply_kind.hpp"

namespace vorn::link {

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

class OutcomeRecorder {
 public:
  // What `what` means for `clock` under a command expecting `kind`.
  virtual void record(int32_t clock, protocol::ReplyKind kind, const Outcome& what) = 0;

 protected:
  OutcomeRecorder() = default;
  OutcomeRecorder(const OutcomeRecorder&) = default;
  OutcomeRecorder& operator=(const OutcomeRecorder&) = default;
  ~OutcomeRecorder() = default;
};

}  // namespace vorn::link
