#pragma once
// Serves the simulated line over raw TCP: one client at a time, every byte
// passed unchanged between the socket and the simulator's pseudo-terminal.

#include <memory>
#include <string>

namespace vornsim {

class TcpListener {
 public:
  // "tcp:PORT" or "tcp:HOST:PORT" (loopback by default; port 0 picks a free
  // one). Throws std::invalid_argument for a malformed address and
  // std::runtime_error when it cannot listen.
  TcpListener(const std::string& address, const std::string& ptyPath);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The URL a host opens: tcp://HOST:PORT.
  std::string url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornsim
