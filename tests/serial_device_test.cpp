// The POSIX serial device on a pseudo-terminal pair, and the line control of
// the component.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>

#include "platform/lock_owner.hpp"
#include "platform/serial_settings.hpp"
#include "support/error_of.hpp"
#include "support/fake_device.hpp"

namespace vorn {
namespace {

using namespace std::chrono;

// A pseudo-terminal pair: the device opens `path`, the test plays the
// other end through `master`.
struct PtyPair {
  // Opens both ends and takes the slave's path from the name openpty fills in. A failure throws,
  // because a constructor cannot use the ASSERT macros, so the test ends before it uses a
  // descriptor of -1.
  PtyPair() {
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
  }
  ~PtyPair() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Ends the test's side early, which the device sees as a hang-up. The reset to -1 keeps the
  // destructor from closing the same number a second time, when it may already belong to another
  // descriptor.
  void closeMaster() {
    ::close(master);
    master = -1;
  }
  // Reads what the device wrote, waiting up to a generous deadline.
  std::string take(std::size_t count) {
    // The result can be shorter than `count` if the deadline passes, or longer if more is waiting,
    // since a read takes up to 512 bytes. Callers therefore compare the whole text. The 100 ms
    // poll lets the loop look at the deadline again when nothing arrives.
    std::string s;
    auto deadline = steady_clock::now() + 5s;
    while (s.size() < count && steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[512];
      ssize_t n = ::read(master, b, sizeof b);
      if (n > 0) s.append(b, static_cast<std::size_t>(n));
    }
    return s;
  }
  // A failed ASSERT returns from this function and not from the calling test, which goes on with
  // the failure recorded.
  void send(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
  int master = -1, slave = -1;
  std::string path;
};

// An error thrown by open passes through to the caller, and the half-used device is destroyed on
// the way. The tests of refused opens rely on this.
std::unique_ptr<SerialDevice> openDevice(const std::string& path, const std::string& settings = " 9600,N, 8,1") {
  auto d = makePosixSerialDevice();
  d->open(path, settings);
  return d;
}

// Runs the loop until `ready` or a generous deadline.
template <class F>
bool runUntil(F ready, milliseconds within = 5s) {
  // The loop runs in slices of 5 ms, so `ready` is called many times and must have no side
  // effects. It is asked once more after the deadline, so that work done in the last slice still
  // counts.
  auto end = steady_clock::now() + within;
  while (!ready() && steady_clock::now() < end) EventLoop::current().runFor(5ms);
  return ready();
}

// Refused rows carry zeros that are not compared. The accepted ones also fix two details: a
// lower-case parity letter comes back in upper case (`s` gives `S`), and 1.5 stop bits pass with 5
// data bits but not with 8.
TEST(SerialSettings, AcceptedAndRefused) {
  struct Case {
    const char* text;
    bool accepted;
    int baud;
    char parity;
    // Tenths of a stop bit keep 1.5 an integer: 1 is 10, 1.5 is 15 and 2 is 20.
    int dataBits, stopBitsTimes10;
  } cases[] = {
      {" 9600,N, 8,1", true, 9600, 'N', 8, 10},   {" 14400,E, 7,2", true, 14400, 'E', 7, 20},
      {" 56000,M, 8,1", true, 56000, 'M', 8, 10}, {" 1200,s, 6,1", true, 1200, 'S', 6, 10},
      {" 300,O, 5,1.5", true, 300, 'O', 5, 15},   {"115200,N,8,1", true, 115200, 'N', 8, 10},
      {" 0,N, 8,1", false, 0, 0, 0, 0},           {"-9600,N, 8,1", false, 0, 0, 0, 0},
      {" 9600,X, 8,1", false, 0, 0, 0, 0},        {" 9600,NN, 8,1", false, 0, 0, 0, 0},
      {" 9600,N, 9,1", false, 0, 0, 0, 0},        {" 9600,N, 4,1", false, 0, 0, 0, 0},
      {" 9600,N, 8,1.5", false, 0, 0, 0, 0},      {" 9600,N, 8,3", false, 0, 0, 0, 0},
      {" 9600,N, 8", false, 0, 0, 0, 0},          {" 9600,N, 8,1,", false, 0, 0, 0, 0},
      {"9600 baud", false, 0, 0, 0, 0},           {"", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = platform::parseSettings(c.text);
    // The ASSERT comes before the skip, so a row accepted or refused by mistake stops the test
    // here. Past the skip `r` holds a value and may be dereferenced.
    ASSERT_EQ(r.has_value(), c.accepted) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->baud, c.baud) << c.text;
    EXPECT_EQ(r->parity, c.parity) << c.text;
    EXPECT_EQ(r->dataBits, c.dataBits) << c.text;
    EXPECT_EQ(r->stopBitsTimes10, c.stopBitsTimes10) << c.text;
  }
}

// A character costs one start bit, the data bits, a parity bit unless parity is N, and the stop
// bits. For " 9600,E, 8,2" that is 1 + 8 + 1 + 2 = 12 bits, and 261 bytes make 3132 bits, or
// 326250 us at 9600 baud.
TEST(SerialSettings, WireTimeCountsEveryBitOfTheFraming) {
  using std::chrono::microseconds;
  struct Case {
    const char* text;
    std::size_t bytes;
    microseconds time;  // rounded up to the microsecond
  };
  // Rounding is done once, on the total. At 9600,N,8,1 a single character rounds up to 1042 us,
  // and 261 of those would give 271962 us, not the 271875 us expected here.
  const Case cases[] = {
      {" 9600,E, 7,1", 1, microseconds(1042)},       // 10 bits: 1041.7 us
      {" 9600,N, 8,1", 261, microseconds(271875)},   // 10 bits
      {" 9600,E, 8,1", 261, microseconds(299063)},   // 11 bits: 299062.5 us
      {" 9600,N, 8,2", 261, microseconds(299063)},   // 11 bits
      {" 9600,E, 8,2", 261, microseconds(326250)},   // 12 bits
      {" 300,N, 8,1", 1, microseconds(33334)},       // 33333.3 us
      {" 300,N, 5,1.5", 10, microseconds(250000)},   // 7.5 bits a character
      {" 115200,E, 5,1.5", 1, microseconds(74)},     // 8.5 bits: 73.8 us
      {" 115200,N, 8,1", 261, microseconds(22657)},  // 22656.25 us
      {" 115200,O, 8,2", 0, microseconds(0)},
  };
  for (const auto& c : cases) {
    auto s = platform::parseSettings(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(platform::wireTime(*s, c.bytes), c.time) << c.text << ", " << c.bytes << " bytes";
  }
  // A line with no baud rate of its own counts at the default, 9600.
  EXPECT_EQ(platform::wireTime({.baud = 0}, 261), microseconds(271875));
}

// Both descriptors of the slave side share one set of terminal settings. The test can therefore
// see through `pty.slave` what the device changed on its own descriptor, even after the device has
// closed it.
TEST(PosixDevice, OpensRawAndRestoresTheOldSettingsOnClose) {
  PtyPair pty;
  termios before{};
  ::tcgetattr(pty.slave, &before);
  // Echo has to be on beforehand, or finding it on after the close would not show that anything
  // was restored.
  ASSERT_TRUE(before.c_lflag & ECHO);
  auto d = openDevice(pty.path, " 14400,E, 7,2");
  EXPECT_TRUE(d->isOpen());
  termios now{};
  ::tcgetattr(pty.slave, &now);
  // Each of these flags would disturb binary data: ECHO sends input back, ICANON holds it until a
  // line ends, and ISIG turns control characters into signals.
  EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG), 0u);
  // IXON would swallow the XON and XOFF bytes, ICRNL would turn 0x0D into 0x0A, and ISTRIP would
  // clear the eighth bit.
  EXPECT_EQ(now.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
  // A pseudo-terminal forces 8 data bits without parity; the stop bits stay.
  EXPECT_TRUE(now.c_cflag & CSTOPB);
  // CLOCAL makes the terminal ignore the carrier line, so a cable without it does not count as a
  // hang-up.
  EXPECT_TRUE(now.c_cflag & CLOCAL);
  d->close();
  EXPECT_FALSE(d->isOpen());
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST(PosixDevice, EveryByteBothWays) {
  PtyPair pty;
  auto d = openDevice(pty.path);
  std::string all;
  // The text includes the zero byte and the control characters. std::string compares by length, so
  // the embedded zero does not cut the comparison short.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);

  d->write(all);
  EXPECT_EQ(pty.take(256), all);

  std::string received;
  // The bytes may come in several calls, so the handler appends and the wait below goes by the
  // total.
  d->onReceive([&](std::string_view bytes) { received += bytes; });
  pty.send(all);
  EXPECT_TRUE(runUntil([&] { return received.size() >= 256; }));
  EXPECT_EQ(received, all);
}

// `timers` counts posted tasks that have run, one being posted for each piece received. The flood
// is 8 × 65536 = 524288 bytes, which at 4096 bytes a piece takes at least 128 calls of the
// handler.
TEST(PosixDevice, AFloodArrivesInBoundedPiecesWithTimersBetween) {
  PtyPair pty;
  auto d = openDevice(pty.path);
  std::size_t largest = 0, total = 0;
  int timers = 0;
  d->onReceive([&](std::string_view bytes) {
    largest = std::max(largest, bytes.size());
    total += bytes.size();
    // Posted work between pieces runs: the loop is not held by one read.
    EventLoop::current().post([&] { ++timers; });
  });
  const std::string block(64 * 1024, '\x55');
  // The write blocks once the terminal's queue is full, so it needs its own thread while this one
  // runs the loop that empties the queue.
  std::thread writer([&] {
    // The `!` with the cast to void quiets the warning about an unused result. A short write would
    // still show, because the total would not be reached.
    for (int i = 0; i < 8; ++i) (void)!::write(pty.master, block.data(), block.size());
  });
  EXPECT_TRUE(runUntil([&] { return total >= 8 * block.size(); }, 20s));
  writer.join();
  EXPECT_LE(largest, 4096u);
  EXPECT_GT(timers, 1);
}

TEST(PosixDevice, DiscardInputDropsWhatIsWaiting) {
  PtyPair pty;
  auto d = openDevice(pty.path);
  std::string received;
  d->onReceive([&](std::string_view bytes) { received += bytes; });
  pty.send("stale");
  // Give the kernel time to move the bytes across, without running our loop.
  std::this_thread::sleep_for(50ms);
  d->discardInput();
  // Running the loop here gives any stale bytes that survived the chance to reach the handler.
  // They would then stand before "fresh" and fail the comparison.
  EventLoop::current().runFor(50ms);
  pty.send("fresh");
  EXPECT_TRUE(runUntil([&] { return received.size() >= 5; }));
  EXPECT_EQ(received, "fresh");
}

// The writes offer 1000 × 4096 bytes, about 355 seconds of line time at 115200 baud. The 10 second
// limit is met only if the write gives up on a full queue and does not wait for the line.
TEST(PosixDevice, APeerThatDoesNotReadFailsTheWriteWithoutBlocking) {
  PtyPair pty;
  auto d = openDevice(pty.path, " 115200,N, 8,1");
  bool ran = false;
  // Nothing in this test runs the loop directly, so the flag can turn true only from inside write.
  EventLoop::current().post([&] { ran = true; });
  auto start = steady_clock::now();
  // Nobody reads the other end: the pseudo-terminal's queue fills up.
  ASSERT_EQ(test::errorOf<DeviceError>([&] {
              for (int i = 0; i < 1000; ++i) d->write(std::string(4096, 'x'));
            }),
            errc::WriteFailed)
      << "a line that takes nothing more must fail the write";
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_TRUE(ran) << "the wait for room runs the event loop";
}

TEST(PosixDevice, HangUpIsReportedOnceAndClosesThePort) {
  PtyPair pty;
  auto d = openDevice(pty.path);
  std::vector<int32_t> events;
  // The handler copies the number out, so nothing refers to the error object after the call.
  d->onLineLost([&](const DeviceError& e) { events.push_back(e.number()); });
  ::close(pty.slave);
  // The test gives up its own slave descriptor first, leaving the device's one in place when the
  // master closes and the line hangs up.
  pty.slave = -1;
  pty.closeMaster();
  EXPECT_TRUE(runUntil([&] { return !events.empty(); }));
  EventLoop::current().runFor(200ms);  // no storm follows
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], errc::LineLost);
  EXPECT_FALSE(d->isOpen());
  // By now the device has closed itself, so the error is the same as for a port that was not open.
  ASSERT_EQ(test::errorOf<DeviceError>([&] { d->write("x"); }), errc::PortClosed)
      << "a write on a lost line must raise";
}

TEST(PosixDevice, ABusyPortFailsTheOpen) {
  PtyPair pty;
  auto first = openDevice(pty.path);
  ASSERT_EQ(test::errorOf<DeviceError>([&] { openDevice(pty.path); }), errc::PortBusy) << "the second open must fail";
  // The holder is this process: the message names it, so that a person
  // knows what to stop or go through.
  std::string message;
  // If this open succeeded, the message would stay empty and the comparison below would fail.
  try {
    openDevice(pty.path);
  } catch (const DeviceError& e) {
    message = e.what();
  }
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(message, pty.path + " is in use by " + comm + " (pid " + std::to_string(::getpid()) + ")");
  first->close();
  // Closing the first device frees the port at once, with the object still alive.
  EXPECT_NO_THROW(openDevice(pty.path));
}

// The row "settings" names /dev/null, which is no terminal either, and still expects
// InvalidSettings. The settings are thus checked before the kind of device.
TEST(PosixDevice, RefusalsAreDeviceErrors) {
  struct Case {
    const char* name;
    std::function<void(SerialDevice&)> action;
    int32_t error;
  } cases[] = {
      {"empty path", [](SerialDevice& d) { d.open("", " 9600,N, 8,1"); }, errc::InvalidPort},
      {"settings", [](SerialDevice& d) { d.open("/dev/null", " 9600,Q, 8,1"); }, errc::InvalidSettings},
      {"missing device", [](SerialDevice& d) { d.open("/dev/vorn-no-such-port", " 9600,N, 8,1"); }, errc::InvalidPort},
      {"not a terminal", [](SerialDevice& d) { d.open("/dev/null", " 9600,N, 8,1"); }, errc::NotSerialDevice},
      {"write while closed", [](SerialDevice& d) { d.write("x"); }, errc::PortClosed},
  };
  for (const auto& c : cases) {
    // A new device for each row keeps a failed open from affecting the next one.
    auto d = makePosixSerialDevice();
    EXPECT_EQ(test::errorOf<DeviceError>([&] { c.action(*d); }), c.error) << c.name;
    EXPECT_FALSE(d->isOpen()) << c.name;
  }
}

// A pseudo-terminal has no DTR or RTS to switch. The calls must be accepted before and after the
// open, and must neither fail the open nor close the port.
TEST(PosixDevice, DtrOnALineWithoutModemControlIsKept) {
  PtyPair pty;
  auto d = makePosixSerialDevice();
  EXPECT_NO_THROW(d->setModemLine(ModemLine::DTR, true));  // while closed: applied on open
  EXPECT_NO_THROW(d->setModemLine(ModemLine::RTS, true));
  EXPECT_NO_THROW(d->open(pty.path, " 9600,N, 8,1"));
  EXPECT_NO_THROW(d->setModemLine(ModemLine::DTR, false));
  EXPECT_NO_THROW(d->setModemLine(ModemLine::RTS, false));
  EXPECT_TRUE(d->isOpen());
}

TEST(PosixDevice, DrainWaitsForTheWireTimeWhileTheLoopRuns) {
  PtyPair pty;
  auto d = openDevice(pty.path, " 9600,N, 8,1");
  bool ran = false;
  EventLoop::current().post([&] { ran = true; });
  auto start = steady_clock::now();
  d->write(std::string(96, 'x'));  // 960 bits: 100 ms at 9600 baud
  // The pseudo-terminal passes the bytes on without regard to the baud rate, so this returns early
  // and the 100 ms must come from the device's own reckoning.
  pty.take(96);
  d->drain();
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(ran) << "drain must run the event loop";
}

// --- Line control of the component -----------------------------------------

TEST(LineControl, InitComPortOnARealPseudoTerminal) {
  // InitComPort reports failure by its result and leaves the cause in lastOpenError. The steps
  // share one component, so each also starts from the state the last one left.
  PtyPair pty;
  cVornDll c;
  EXPECT_FALSE(c.PortOpen());
  EXPECT_TRUE(c.InitComPort(pty.path, 9600, "N", 8, "1"));
  EXPECT_TRUE(c.PortOpen());
  EXPECT_TRUE(c.InitComPort(pty.path, 19200, "E", 7, "1")) << "reopening closes first";
  EXPECT_TRUE(c.PortOpen());
  EXPECT_FALSE(c.InitComPort(pty.path, 9600, "X", 8, "1"));
  EXPECT_FALSE(c.PortOpen()) << "a failed InitComPort leaves the port closed";
  EXPECT_EQ(c.lastOpenError().number, errc::InvalidSettings);
  EXPECT_TRUE(c.InitComPort(pty.path, 9600, "N", 8, "1"));
  EXPECT_EQ(c.lastOpenError().number, 0) << "a success clears the cause";
  struct Case {
    std::string path;
    int32_t error;
    const char* excerpt;
  } cases[] = {
      {"/dev/vorn-no-such-port", errc::InvalidPort, "does not exist"},
      {"/dev/null", errc::NotSerialDevice, "not a serial device"},
  };
  for (const auto& row : cases) {
    EXPECT_FALSE(c.InitComPort(row.path, 9600, "N", 8, "1")) << row.path;
    EXPECT_EQ(c.lastOpenError().number, row.error) << row.path;
    EXPECT_NE(c.lastOpenError().message.find(row.excerpt), std::string::npos) << c.lastOpenError().message;
  }
  {
    // `owner` is declared after `other` and so is destroyed first, which closes the port before
    // its terminal goes away.
    PtyPair other;
    cVornDll owner;
    ASSERT_TRUE(owner.InitComPort(other.path, 9600, "N", 8, "1"));
    EXPECT_FALSE(c.InitComPort(other.path, 9600, "N", 8, "1"));
    EXPECT_EQ(c.lastOpenError().number, errc::PortBusy);
  }
  // With a number in place of a path, values outside the port range, above and below, are refused
  // as InvalidPort.
  EXPECT_FALSE(c.InitComPort(40000, 9600, "N", 8, "1"));
  EXPECT_EQ(c.lastOpenError().number, errc::InvalidPort);
  EXPECT_FALSE(c.InitComPort(0, 9600, "N", 8, "1"));
  EXPECT_EQ(c.lastOpenError().number, errc::InvalidPort);
  c.ClosePort();
  c.ClosePort();  // on a closed port: nothing
  EXPECT_FALSE(c.PortOpen());
}

// The component owns the fake after the move, so `fake` is valid only while `c` lives. Numbers in
// the settings text have a leading space in the sign's place: 9600 gives " 9600", while -5 gives
// "-5". Port numbers count from one and ttyS from zero, so port 3 is /dev/ttyS2.
TEST(LineControl, SettingsTextAndSteps) {
  auto dev = std::make_unique<test::FakeDevice>();
  auto* fake = dev.get();
  cVornDll c(std::move(dev));
  EXPECT_TRUE(c.InitComPort(3, 9600, "N", 8, "1"));
  EXPECT_EQ(fake->settings, " 9600,N, 8,1");
  EXPECT_EQ(fake->path, "/dev/ttyS2");
  EXPECT_TRUE(c.InitComPort(1, -5, "E", 0, "2"));
  EXPECT_EQ(fake->settings, "-5,E, 0,2") << "the device decides what it accepts";
  fake->refuseOpen = errc::PermissionDenied;
  EXPECT_FALSE(c.InitComPort(1, 9600, "N", 8, "1"));
  EXPECT_FALSE(c.PortOpen());
  EXPECT_EQ(c.lastOpenError().number, errc::PermissionDenied);
  EXPECT_TRUE(fake->dtr().empty()) << "InitComPort does not touch DTR";
}

// The link type acts on DTR without an InitComPort first. Type 0 raises the line, and the count
// staying at one shows that the later types add no call.
TEST(LineControl, LinkTypeAndDtr) {
  auto dev = std::make_unique<test::FakeDevice>();
  auto* fake = dev.get();
  cVornDll c(std::move(dev));
  c.setTipoComunicacao(0);
  ASSERT_EQ(fake->dtr().size(), 1u);
  EXPECT_TRUE(fake->dtr()[0].on);
  c.setTipoComunicacao(1);
  c.setTipoComunicacao(2);
  EXPECT_EQ(fake->dtr().size(), 1u) << "types 1 and 2 do not switch DTR here";
}

// The text has the layout of /proc/locks, with the device numbers in hexadecimal and the inode in
// decimal. A match needs the kind FLOCK, the device and the whole inode, so 87 must not match 870.
// Waiting entries, marked "->", are passed over, and a holder of -1 gives no result.
TEST(LockOwner, FindsTheFlockHolderOfTheFile) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 300 00:05:87 0 EOF\n"   // a POSIX lock on the same file: not ours
      "2: FLOCK  ADVISORY  WRITE 400 00:1a:87 0 EOF\n"   // another device, same inode
      "3: FLOCK  ADVISORY  WRITE 500 00:05:870 0 EOF\n"  // another inode
      "4: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF\n"
      "4: -> FLOCK  ADVISORY  WRITE 999 00:05:87 0 EOF\n"  // waiting for it
      "5: FLOCK  ADVISORY  WRITE -1 00:0b:12 0 EOF\n";     // held from another pid namespace
  struct Case {
    unsigned major, minor;
    uint64_t inode;
    std::optional<pid_t> holder;
  } cases[] = {
      {0, 5, 87, 1234}, {0, 0x1a, 87, 400}, {0, 5, 870, 500}, {0, 5, 88, std::nullopt}, {0, 0xb, 12, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::flockHolder(locks, c.major, c.minor, c.inode), c.holder)
        << c.major << ":" << c.minor << ":" << c.inode;
  EXPECT_EQ(platform::flockHolder("", 0, 5, 87), std::nullopt);
  // Lines that are too short or not in the layout are skipped without an error.
  EXPECT_EQ(platform::flockHolder("garbage\n4: FLOCK\n", 0, 5, 87), std::nullopt);
}

}  // namespace
}  // namespace vorn
