// The simulator's frame handling: any sequence of requests to one simulated
// terminal, and each reply sent plainly or misbehaving. Every reply is a frame
// the host's decoder reads back as sent (a payload that fits its length
// byte), and every delivery that lets the host take the reply carries it
// whole.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "misbehaviour.hpp"
#include "protocol/reply_decoder.hpp"
#include "support/wire.hpp"
#include "terminal.hpp"

namespace {

// Every frame the host's decoder finds in `bytes`.
std::vector<std::string> decoded(const std::string& bytes) {
  vorn::protocol::ReplyDecoder d;
  std::vector<std::string> found;
  d.feed(bytes, [&](const vorn::protocol::DecodedFrame& f) { found.push_back(f.raw); });
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int address = in.ConsumeIntegralInRange<int>(0, 32);
  vornsim::Terminal t(address);
  t.fill(in.ConsumeIntegralInRange<int>(0, 40));
  vornsim::Misbehaving misbehaving;
  vornsim::Faults f;
  f.seed = in.ConsumeIntegral<uint32_t>();
  f.strayByte = f.bogusLength = f.echo = f.hangUp = f.slowBytes = 0.1;
  f.floodBytes = 64;
  while (in.remaining_bytes() > 0) {
    const int code = in.ConsumeIntegral<uint8_t>();
    std::string payload = in.ConsumeRandomLengthString(255);
    vornsim::Reply r = t.handle({address, code, payload});
    if (r.payload.size() > 255 || r.function < 0 || r.function > 255) std::abort();
    const std::string reply = vorn::wire::reply(address, r.function, r.payload);
    auto found = decoded(reply);
    if (found.size() != 1 || found[0] != reply) std::abort();

    const std::string request = vorn::wire::frame(vorn::wire::bcdAddress(address), static_cast<uint8_t>(code), payload);
    if (auto d = misbehaving.plan(f, address, request, reply)) {
      std::string all;
      for (const auto& p : d->pieces) all += p.bytes;
      auto got = decoded(all);
      const bool whole = std::find(got.begin(), got.end(), reply) != got.end();
      // Every reply the host could take is reported, also one that a stray
      // start byte before it wraps in a valid frame ending on its end byte.
      if (d->hostCanTake && !whole) std::abort();
      if (d->hangUp && whole) std::abort();
    }
  }
  return 0;
}
