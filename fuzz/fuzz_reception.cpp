// Reply reception: arbitrary bytes in arbitrary pieces, as serial events,
// while a command of any kind is in flight for any address.
//
// Invariants: only the entry of the clock being talked to is written; a reply
// is taken only if a frame with that address and a right checksum was really
// received. And the other way round: a real reply laid among the pieces
// (whole or cut in two) gets through, and is taken as it is when alone on
// the line, unless another frame may rightly end the attempt first (see
// mayEndFirst).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "commands/command_table.hpp"
#include "component/clock_table.hpp"
#include "protocol/reply_kind.hpp"
#include "support/wire.hpp"
#include "sync_device.hpp"

namespace {

// An independent check: is there FE addr func len payload chk F0 for
// `clock` anywhere in what was received?
bool hasValidFrame(const std::string& s, int32_t clock) {
  for (std::size_t i = 0; i + 5 < s.size(); ++i)
    if (vorn::wire::frameAt(s, i) && vorn::wire::addressOf(static_cast<uint8_t>(s[i + 1])) == clock) return true;
  return false;
}

// Whether a frame other than the reply (at `start`, to `end`) may rightly
// end the attempt first: a valid frame that ends before the reply does and
// is for `clock` (taken instead), or ends inside the reply (a shorter frame
// completed beats a longer one still arriving), or is anywhere before it on
// a command of three attempts (a foreign frame ends the attempt); on those
// also any other start byte before the reply's end (a broken frame does).
bool mayEndFirst(const std::string& s, std::size_t start, std::size_t end, int32_t clock, bool singleAttempt) {
  for (std::size_t i = 0; i < end; ++i) {
    if (i == start) continue;
    if (!singleAttempt && s[i] == '\xFE') return true;
    auto n = vorn::wire::frameAt(s, i);
    if (!n || i + *n >= end) continue;
    if (vorn::wire::addressOf(static_cast<uint8_t>(s[i + 1])) == clock || i + *n > start) return true;
  }
  return false;
}

// One command of each exchange kind, with its row.
struct Sent {
  void (vorn::cVornDll::*call)(int32_t);
  const vorn::commands::Command& row;
};
const Sent sent[] = {
    {&vorn::cVornDll::baSolicitaStatus, vorn::commands::row("baSolicitaStatus")},
    {&vorn::cVornDll::baColetaMantendo, vorn::commands::row("baColetaMantendo")},
    {&vorn::cVornDll::baColetaEliminando, vorn::commands::row("baColetaEliminando")},
    {&vorn::cVornDll::baIniciaBackUp, vorn::commands::row("baIniciaBackUp")},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  static auto* device = new vorn::fuzz::SyncDevice();
  static vorn::cVornDll* c = [] {
    auto* line = new vorn::cVornDll(std::unique_ptr<vorn::SerialDevice>(device));
    // A fast line keeps the bound on an unfinished reply short.
    line->InitComPort("/dev/null", 4000000, "N", 8, "1");
    return line;
  }();

  const int32_t clock = fdp.ConsumeIntegralInRange<int32_t>(0, 32);
  const Sent& command = sent[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(sent) - 1)];
  const bool deleting = vorn::protocol::exchangeKindOf(command.row.kind, command.row.deleting()) ==
                        vorn::ExchangeKind::DeletingCollection;
  // A real reply, with the function and payload the input gives, laid
  // among the pieces.
  std::string reply;
  std::size_t replyAt = 0, replyStart = 0;
  if (fdp.ConsumeBool()) {
    const auto function = fdp.ConsumeIntegral<uint8_t>();
    reply = vorn::wire::reply(clock, function, fdp.ConsumeRandomLengthString(24));
    if (vorn::wire::frameAt(reply, 0) != reply.size()) reply.clear();
    replyAt = fdp.ConsumeIntegralInRange<std::size_t>(0, 6);
  }
  const std::size_t cut = reply.empty() ? 0 : fdp.ConsumeIntegralInRange<std::size_t>(0, reply.size() - 1);
  std::string received;
  auto lay = [&](std::string piece) {
    received += piece;
    device->script.push_back(std::move(piece));
  };
  bool laid = reply.empty();
  for (std::size_t pieces = 0;; ++pieces) {
    // At its place, or last when there are fewer pieces.
    if (!laid && (pieces == replyAt || fdp.remaining_bytes() == 0)) {
      laid = true;
      replyStart = received.size();
      if (cut > 0) lay(reply.substr(0, cut));
      lay(reply.substr(cut));
    }
    if (fdp.remaining_bytes() == 0) break;
    auto piece = fdp.ConsumeRandomLengthString(64);
    if (piece.empty()) piece = fdp.ConsumeBytesAsString(1);
    lay(std::move(piece));
  }
  if (device->script.empty()) device->script.emplace_back();  // silence, not the device's own acknowledge
  // Every entry starts empty but the addressed clock's, so that a write to
  // any other shows.
  std::vector<std::string> before;
  for (int32_t i = 0; i < vorn::ClockCount; ++i) before.push_back(c->getDadosRelogio(i));

  c->setNextExchangeOptions({1, 1, 0});
  (c->*command.call)(clock);
  for (int32_t i = 0; i < vorn::ClockCount; ++i) {
    if (i == clock) continue;
    if (c->chegaramDadosRelogio(i) != vorn::Aguardando || c->getDadosRelogio(i) != before[static_cast<std::size_t>(i)])
      std::abort();  // an entry whose clock was not asked was written
  }
  // A reply is taken only if a frame with that address and a right checksum
  // was really received.
  if (c->chegaramDadosRelogio(clock) == vorn::OK && !hasValidFrame(received, clock)) std::abort();
  if (reply.empty()) {
    c->getDadosRelogio(clock);
    return 0;
  }

  // The reply gets through: the same outcome as the reply alone.
  const std::size_t replyEnd = replyStart + reply.size();
  const bool firstMayEnd = mayEndFirst(received, replyStart, replyEnd, clock, deleting);
  const auto taken = c->chegaramDadosRelogio(clock);
  const std::string takenData = c->getDadosRelogio(clock);
  device->script.push_back(reply);
  c->setNextExchangeOptions({1, 1, 0});
  (c->*command.call)(clock);
  if (!firstMayEnd && (taken != c->chegaramDadosRelogio(clock) || takenData != c->getDadosRelogio(clock))) std::abort();
  return 0;
}
