#pragma once
// Line settings through termios2 (TCGETS2/TCSETS2), kept apart because the
// kernel's termios2 headers clash with the C library's <termios.h>. termios2
// is what allows any baud rate (BOTHER) and mark/space parity (CMSPAR).

#include <cstdint>

namespace vorn::platform::termios2 {

struct LineSettings {
  int32_t baud = 9600;
  char parity = 'N';             // N, E, O, M or S
  int32_t dataBits = 8;          // 5 to 8
  int32_t stopBitsTimes10 = 10;  // stop bits times ten: 10, 15 or 20
};

// The settings a port had before we touched it, to put back when it closes.
struct SavedSettings {
  alignas(8) unsigned char bytes[128];
  bool valid = false;
};

// Each returns 0 or an errno value.
int save(int fd, SavedSettings& saved);
int restore(int fd, const SavedSettings& saved);
// Raw 8-bit line: no echo, no line discipline, no flow control, every byte
// delivered unchanged; CLOCAL | CREAD. A byte received with a parity or
// framing error is dropped (INPCK | IGNPAR), a break is ignored.
int apply(int fd, const LineSettings& c);

}  // namespace vorn::platform::termios2
