// The reply decoder: random garbage with frames inserted at fuzzer-chosen
// places, fed in fuzzer-chosen pieces, with a reset now and then.
//
// Oracle: the slow scan of every start byte. The decoder must report exactly
// the frames it finds, in order, each while the piece holding its end byte is
// fed (so every inserted frame that is the earliest to end is found, and no
// frame is invented); each reported frame must be well formed; the count of
// failed candidates and the bytes held at the end must agree; the bytes held
// never exceed one frame.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/frame.hpp"
#include "protocol/reply_decoder.hpp"
#include "support/slow_scan.hpp"
#include "support/wire.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using vorn::wire::frame;

bool wellFormed(const vorn::protocol::DecodedFrame& f) {
  const auto& r = f.raw;
  if (vorn::wire::frameAt(r, 0) != r.size() || static_cast<uint8_t>(r[1]) == 0xFE) return false;
  return f.addressByte == static_cast<uint8_t>(r[1]) && f.address == vorn::protocol::decodeAddress(f.addressByte) &&
         f.function == static_cast<uint8_t>(r[2]) && f.payload == r.substr(4, r.size() - 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);

  // The stream, the cuts between pieces and the resets, all fuzzer-chosen.
  std::string stream;
  std::vector<std::size_t> cuts;
  std::vector<std::size_t> resets;
  while (fdp.remaining_bytes() > 0) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1:
      case 2: {
        const auto address = fdp.ConsumeIntegral<uint8_t>();
        const auto function = fdp.ConsumeIntegral<uint8_t>();
        stream += frame(address, function, fdp.ConsumeRandomLengthString(255));
        break;
      }
      case 3: stream += static_cast<char>(fdp.ConsumeBool() ? 0xFE : 0xF0); break;
      case 4:
      case 5: cuts.push_back(stream.size()); break;
      case 6:
        resets.push_back(stream.size());
        cuts.push_back(stream.size());
        break;
      default: stream += fdp.ConsumeRandomLengthString(16); break;
    }
  }
  cuts.push_back(stream.size());

  struct Reported {
    std::string raw;
    std::size_t from, to;  // the piece being fed
  };
  std::vector<Reported> reported;
  vorn::protocol::ReplyDecoder d;
  std::size_t from = 0;
  std::size_t nextReset = 0;
  for (std::size_t to : cuts) {
    if (to < from) continue;
    d.feed(std::string_view(stream).substr(from, to - from), [&](const vorn::protocol::DecodedFrame& f) {
      check(wellFormed(f));
      reported.push_back({f.raw, from, to});
    });
    check(d.held() <= vorn::protocol::LargestFrame);
    check(d.inFrame() == (d.held() > 0));
    from = to;
    for (; nextReset < resets.size() && resets[nextReset] <= to; ++nextReset)
      if (resets[nextReset] == to) d.reset();
  }

  const auto want = vorn::test::slowScan(stream, resets);
  check(reported.size() == want.frames.size());
  for (std::size_t i = 0; i < reported.size(); ++i) {
    check(reported[i].raw == want.frames[i].raw);
    check(want.frames[i].end >= reported[i].from && want.frames[i].end < reported[i].to);
  }
  check(d.invalidFrames() == want.invalid);
  check(d.held() == (want.earliestOpen ? stream.size() - *want.earliestOpen : 0));
  return 0;
}
