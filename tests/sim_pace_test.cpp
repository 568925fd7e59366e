// The paced simulator against the clock: no byte of a reply reaches the host
// before the wire could have carried it, counted from the moment the
// request's last byte could have arrived, and the last byte is not held
// long past its time.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <vornsim/simulator.hpp>

#include "support/hex.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using Clock = steady_clock;
using test::hex;

struct Case {
  const char* name;
  int baud;
  const char* framing;
  int replyDelayMs;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SimPace : public testing::TestWithParam<Case> {};

TEST_P(SimPace, EachReplyByteArrivesAtItsDueTimeAndNoEarlier) {
  const Case& c = GetParam();
  vornsim::Config cfg;
  cfg.clocks = {5};
  cfg.paced = true;
  cfg.baud = c.baud;
  cfg.replyDelayMs = c.replyDelayMs;
  vornsim::parseFraming(c.framing, cfg);
  vornsim::Simulator sim(cfg);
  const std::string path = sim.openPty();
  sim.start();
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);

  const duration<double> byte = vornsim::wireTime(cfg, 1000) / 1000.0;
  const std::string request = hex("FE 05 1F 00 1A F0");  // status of terminal 5
  const std::size_t replySize = 6 + 13;
  std::vector<double> lateness;
  for (int exchange = 0; exchange < 9; ++exchange) {
    const auto before = Clock::now();
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const auto after = Clock::now();
    // Byte n of the reply (from 1) is due n byte times after the request's
    // last byte arrived, the reply delay later.
    auto due = [&](Clock::time_point from, std::size_t n) {
      return from + duration_cast<Clock::duration>(byte * static_cast<double>(request.size() + n) +
                                                   milliseconds(c.replyDelayMs));
    };
    std::size_t got = 0;
    Clock::time_point last{};
    const auto deadline = after + seconds(5);
    while (got < replySize && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[64];
      ssize_t n = ::read(fd, b, sizeof b);
      ASSERT_GT(n, 0);
      last = Clock::now();
      got += static_cast<std::size_t>(n);
      EXPECT_GE(last, due(before, got)) << "byte " << got << " of exchange " << exchange << " came "
                                        << duration<double, std::micro>(due(before, got) - last).count() << " us early";
    }
    ASSERT_EQ(got, replySize) << "exchange " << exchange;
    lateness.push_back(duration<double>(last - due(after, replySize)) / byte);
  }
  ::close(fd);
  // In byte times; the median, so that one descheduling of a loaded host
  // does not count.
  std::sort(lateness.begin(), lateness.end());
  EXPECT_LE(lateness[lateness.size() / 2], 2.0 + 2e-3 / byte.count()) << "the last byte is held past its due time";
}

const Case cases[] = {
    {"At9600Of8N1", 9600, "8N1", 0},
    {"At9600Of8E2TwelveBitsAByte", 9600, "8E2", 0},
    {"At19200Of7O1", 19200, "7O1", 0},
    {"At9600AfterAReplyDelay", 9600, "8N1", 20},
};
INSTANTIATE_TEST_SUITE_P(Pacing, SimPace, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(SimPace, AFramingIsDataBitsParityAndStopBits) {
  vornsim::Config cfg;
  vornsim::parseFraming("7E2", cfg);
  EXPECT_EQ(cfg.dataBits, 7);
  EXPECT_EQ(cfg.parity, 'E');
  EXPECT_EQ(cfg.stopBitsTimes10, 20);
  cfg.baud = 1100;
  EXPECT_EQ(vornsim::wireTime(cfg, 1), 10ms) << "11 bits at 1100 baud";
  for (const char* bad : {"8X1", "9N1", "8N3", "8N", "8n1"})
    EXPECT_THROW(vornsim::parseFraming(bad, cfg), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace vorn
