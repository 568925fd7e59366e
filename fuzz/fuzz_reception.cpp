// Reply reception: arbitrary bytes in arbitrary pieces, as serial events,
// while a command of any kind is in flight for any address.
//
// Invariants: only the entry of the clock being talked to is written; a reply
// is taken only if a frame with that address and a right checksum was really
// received.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "component/clock_table.hpp"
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
  const int kind = fdp.ConsumeIntegralInRange<int>(0, 3);
  std::string received;
  while (fdp.remaining_bytes() > 0) {
    auto piece = fdp.ConsumeRandomLengthString(64);
    if (piece.empty()) piece = fdp.ConsumeBytesAsString(1);
    received += piece;
    device->script.push_back(piece);
  }
  if (device->script.empty()) device->script.emplace_back();  // silence, not the device's own acknowledge
  // Every entry starts empty but the addressed clock's, so that a write to
  // any other shows.
  std::vector<std::string> before;
  for (int32_t i = 0; i < vorn::QuantidadeRelogios; ++i) before.push_back(c->getDadosRelogio(i));

  c->setNextExchangeOptions({1, 1});
  switch (kind) {
    case 0: c->baSolicitaStatus(clock); break;
    case 1: c->baColetaMantendo(clock); break;
    case 2: c->baColetaEliminando(clock); break;
    default: c->baIniciaBackUp(clock); break;
  }
  for (int32_t i = 0; i < vorn::QuantidadeRelogios; ++i) {
    if (i == clock) continue;
    if (c->chegaramDadosRelogio(i) != vorn::Aguardando || c->getDadosRelogio(i) != before[static_cast<std::size_t>(i)])
      std::abort();  // an entry whose clock was not asked was written
  }
  // A reply is taken only if a frame with that address and a right checksum
  // was really received.
  if (c->chegaramDadosRelogio(clock) == vorn::OK && !hasValidFrame(received, clock)) std::abort();
  c->getDadosRelogio(clock);
  return 0;
}
