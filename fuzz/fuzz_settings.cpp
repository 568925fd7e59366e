// The line settings text: accepted settings are in range and read back the same.

#include <cstdlib>
#include <string>

#include "platform/serial_settings.hpp"

// Parses the input bytes as settings and, when they are accepted, checks each field, rebuilds a
// text from the fields and parses that again; refused input simply ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto c = vorn::platform::parseSettings(text);
  if (!c) return 0;
  if (c->baud < 1 || c->dataBits < 5 || c->dataBits > 8) std::abort();
  if (c->parity != 'N' && c->parity != 'E' && c->parity != 'O' && c->parity != 'M' && c->parity != 'S') std::abort();
  // Stop bits are held in tenths, so 1.5 is the integer 15, accepted only with 5 data bits.
  if (c->stopBitsTimes10 != 10 && c->stopBitsTimes10 != 20 && !(c->stopBitsTimes10 == 15 && c->dataBits == 5))
    std::abort();
  // The added blanks make the second parse accept spacing too: 9600, N, 8 and 10 give " 9600,N,
  // 8,1".
  std::string roundTrip = " " + std::to_string(c->baud) + "," + c->parity + ", " + std::to_string(c->dataBits) + "," +
                          (c->stopBitsTimes10 == 10   ? "1"
                           : c->stopBitsTimes10 == 20 ? "2"
                                                      : "1.5");
  auto d = vorn::platform::parseSettings(roundTrip);
  // Testing d first keeps a refused text from being dereferenced.
  if (!d || d->baud != c->baud || d->parity != c->parity || d->dataBits != c->dataBits ||
      d->stopBitsTimes10 != c->stopBitsTimes10)
    std::abort();
  return 0;
}
