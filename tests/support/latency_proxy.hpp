#pragma once
// A TCP proxy for tests that puts a slow network between a host and a device
// server: every byte goes through unchanged and in order, each way after a
// fixed delay plus optional jitter, and the connection can be cut after a
// given number of bytes.
//
//   test::LatencyProxy::Options o;
//   o.targetPort = server.port();  // the device server, on loopback
//   o.delay = 150ms;               // each way
//   o.jitter = 20ms;
//   test::LatencyProxy proxy(o);
//   line.InitComPort(proxy.url(), 9600, "N", 8, "1");   // tcp://127.0.0.1:PORT
//
// - The constructor returns once the proxy listens on a free loopback port
//   (std::runtime_error if it cannot, within a few seconds); the destructor,
//   or stop(), closes every connection and joins the proxy's thread.
// - Each accepted client gets its own connection to the target, made when
//   it is accepted; a client whose target refuses is closed at once.
// - A chunk read from one side is written to the other at the time it was
//   read plus `delay` plus a uniform draw in [0, jitter] (seeded by `seed`),
//   but never before the chunk read before it on the same side: jitter
//   spreads the chunks, it never reorders bytes.
// - `cutAfterBytes`: once that many bytes have been passed on (counted as
//   `cutCounts` says), the chunk that crosses the limit is passed on up to it
//   and both sockets of that connection are closed. Other connections go on.
// - Either side closing closes the other once what was read from it before
//   has been passed on.
// - connections() and bytesForwarded() may be read from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::test {

class LatencyProxy {
 public:
  enum class Direction { Both, ToTarget, ToClient };
  struct Options {
    std::string targetHost = "127.0.0.1";
    int targetPort = 0;
    std::chrono::milliseconds delay{0};   // added each way
    std::chrono::milliseconds jitter{0};  // up to this much more, per chunk
    uint32_t seed = 1;
    std::optional<std::size_t> cutAfterBytes;
    Direction cutCounts = Direction::Both;
  };

  explicit LatencyProxy(Options options);
  ~LatencyProxy();
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  int port() const;
  std::string url() const;  // tcp://127.0.0.1:PORT
  // Closes every connection and the listener; waits for the thread.
  void stop();

  std::size_t connections() const;                    // clients accepted so far
  std::size_t bytesForwarded(Direction which) const;  // passed on so far, every connection

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::test
