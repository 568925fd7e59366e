/*
 * Bridges one TCP client at a time to a pseudo-terminal. The constructor parses the address, binds
 * the socket, opens the terminal's path in raw mode and starts a thread on Impl::run. That loop
 * accepts a client and hands it to serve, which moves bytes both ways until the client leaves or a
 * stop is asked for. The owner and the thread share Impl without a lock: its fields are set before
 * the thread starts, and after that only the stop pipe carries a message between them.
 */
#include "listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vornsim {

struct TcpListener::Impl {
  int listener = -1;
  int line = -1;  // the host's end of the pseudo-terminal
  // The destructor writes to stop[1], the thread polls stop[0]. The byte is never read out, so the
  // pipe stays readable and whichever poll comes next sees the stop.
  int stop[2] = {-1, -1};
  std::string host;
  int port = 0;
  std::thread thread;

  // Copies `n` bytes to `fd`, waiting while it is full; false if it failed.
  static bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The pseudo-terminal is opened non-blocking, so a full one reports EAGAIN. The wait ends
        // after 100 ms at most, and the write is tried again whatever poll said.
        pollfd q{fd, POLLOUT, 0};
        ::poll(&q, 1, 100);
      } else {
        return false;
      }
    }
    return true;
  }

  // One client until it leaves; false when asked to stop.
  bool serve(int client) {
    char buf[4096];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {line, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      // Looked at before the data, so that waiting bytes do not put a stop off.
      if (p[2].revents) return false;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return true;
        if (!writeAll(line, buf, static_cast<std::size_t>(n))) return true;
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::read(line, buf, sizeof buf);
        if (n > 0 && !writeAll(client, buf, static_cast<std::size_t>(n))) return true;
      }
    }
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents) return;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // What the line held before this client came is not for it.
      ::tcflush(line, TCIFLUSH);
      bool more = serve(client);
      ::close(client);
      if (!more) return;
    }
  }
};

TcpListener::TcpListener(const std::string& address, const std::string& ptyPath) : impl_(std::make_unique<Impl>()) {
  if (address.rfind("tcp:", 0) != 0) throw std::invalid_argument("--listen takes tcp:PORT or tcp:HOST:PORT");
  std::string rest = address.substr(4);
  std::string host = "127.0.0.1", port = rest;
  // The last colon splits, so an IPv6 host in brackets keeps its own: [::1]:4001 gives [::1] and
  // 4001, and the host then loses its brackets for getaddrinfo.
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  // An empty port becomes -1, which the test below refuses before it looks at *end, still null in
  // that case.
  long number = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
  if (number < 0 || number > 65535 || *end != '\0' || host.empty())
    throw std::invalid_argument("--listen: \"" + address + "\" is not tcp:PORT or tcp:HOST:PORT (PORT 0 to 65535)");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    throw std::invalid_argument("--listen: no such address " + host);
  int s = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s < 0 || ::bind(s, found->ai_addr, found->ai_addrlen) != 0 || ::listen(s, 4) != 0) {
    // Saved first, since freeaddrinfo and close may change errno.
    int e = errno;
    ::freeaddrinfo(found);
    if (s >= 0) ::close(s);
    throw std::runtime_error("cannot listen on " + host + ":" + port + ": " + std::strerror(e));
  }
  ::freeaddrinfo(found);
  // Read back from the socket, because port 0 leaves the choice to the system.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  impl_->listener = s;

  impl_->line = ::open(ptyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (impl_->line < 0) throw std::runtime_error("cannot open " + ptyPath + ": " + std::strerror(errno));
  termios t{};
  ::tcgetattr(impl_->line, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(impl_->line, TCSANOW, &t);
  if (::pipe2(impl_->stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last: run polls the listener and the stop pipe at once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TcpListener::~TcpListener() {
  char c = 0;
  if (impl_->stop[1] >= 0) (void)!::write(impl_->stop[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  // Closed only after the join: until then the thread may be polling these, and a closed number
  // could be reused for another file.
  for (int fd : {impl_->listener, impl_->line, impl_->stop[0], impl_->stop[1]})
    if (fd >= 0) ::close(fd);
}

std::string TcpListener::url() const { return "tcp://" + impl_->host + ":" + std::to_string(impl_->port); }

}  // namespace vornsim
