/*
 * Puts a serial line into raw mode at a chosen speed and framing, and saves and restores the
 * settings found before. Each request goes through one ioctl wrapper, which repeats a call
 * interrupted by a signal and returns other failures as errno values. A caller must save before it
 * applies, because apply overwrites the settings that restore is meant to bring back.
 */
#include "platform/termios2.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstring>

// <sys/ioctl.h> drags in the C library's termios, which clashes with the
// kernel's; declare the call alone.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace vorn::platform::termios2 {

static_assert(sizeof(struct termios2) <= sizeof(SavedSettings::bytes));

namespace {
int retryingIoctl(int fd, unsigned long request, void* arg) {
  for (;;) {
    if (ioctl(fd, request, arg) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
}  // namespace

int save(int fd, SavedSettings& saved) {
  struct termios2 t {};
  int e = retryingIoctl(fd, TCGETS2, &t);
  if (e == 0) {
    std::memcpy(saved.bytes, &t, sizeof t);
    saved.valid = true;
  }
  return e;
}

int restore(int fd, const SavedSettings& saved) {
  // Without a successful save the bytes hold no settings, so the port is left alone and this
  // counts as success.
  if (!saved.valid) return 0;
  struct termios2 t {};
  std::memcpy(&t, saved.bytes, sizeof t);
  return retryingIoctl(fd, TCSETS2, &t);
}

int apply(int fd, const LineSettings& c) {
  struct termios2 t {};
  if (int e = retryingIoctl(fd, TCGETS2, &t)) return e;

  t.c_iflag = IGNBRK;
  t.c_oflag = 0;
  t.c_lflag = 0;
  tcflag_t cflag = CLOCAL | CREAD;
  switch (c.dataBits) {
    case 5: cflag |= CS5; break;
    case 6: cflag |= CS6; break;
    case 7: cflag |= CS7; break;
    default: cflag |= CS8; break;
  }
  if (c.stopBitsTimes10 != 10) cflag |= CSTOPB;  // 2, or 1.5 with 5 data bits
  switch (c.parity) {
    case 'E': cflag |= PARENB; break;
    case 'O': cflag |= PARENB | PARODD; break;
    case 'M': cflag |= PARENB | CMSPAR | PARODD; break;
    case 'S': cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (cflag & PARENB) t.c_iflag |= INPCK | IGNPAR;
  // BOTHER takes the output speed from c_ospeed; its copy shifted by IBSHIFT does the same for
  // c_ispeed.
  cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_cflag = cflag;
  t.c_ispeed = static_cast<speed_t>(c.baud);
  t.c_ospeed = static_cast<speed_t>(c.baud);
  std::memset(t.c_cc, 0, sizeof t.c_cc);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return retryingIoctl(fd, TCSETS2, &t);
}

}  // namespace vorn::platform::termios2
