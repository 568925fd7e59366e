/*
 * Keeps the last known result of each terminal address and turns exchange outcomes into entry
 * changes. Lookups raise an error for a bad address, while recording ignores it.
 */
#include "component/clock_table.hpp"

#include <utility>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"

namespace vorn {

// as_const selects the const overload; without it this would call itself forever. The cast is
// valid because the table is not const here.
ClockEntry& ClockTable::at(int32_t clock) { return const_cast<ClockEntry&>(std::as_const(*this).at(clock)); }

const ClockEntry& ClockTable::at(int32_t clock) const {
  if (clock < 0 || clock >= ClockCount)
    protocol::fail(errc::SubscriptOutOfRange,
                   "subscript out of range: clock " + std::to_string(clock) + " is not 0 to 32");
  return entries_[static_cast<std::size_t>(clock)];
}

void ClockTable::record(int32_t clock, protocol::ReplyKind kind, const link::Outcome& what) {
  if (clock < 0 || clock >= ClockCount) return;
  auto& e = entries_[static_cast<std::size_t>(clock)];
  struct Writer {
    ClockEntry& e;
    protocol::ReplyKind kind;
    void operator()(const link::outcome::Reply& r) const {
      e.data = protocol::nibbleDigits(r.payload);
      e.function = protocol::classifyReply(r.function, kind);
      e.answer = OK;
    }
    // The classification of the last valid reply stays; its data does not.
    void operator()(const link::outcome::Invalid&) const {
      e.data.clear();
      e.answer = Aguardando;
    }
    // Function and data of the last valid reply stay.
    void operator()(const link::outcome::TimedOut&) const { e.answer = Erro; }
  };
  // Picks the overload for the outcome held; a new outcome type without one would not compile.
  std::visit(Writer{e, kind}, what);
}

}  // namespace vorn
