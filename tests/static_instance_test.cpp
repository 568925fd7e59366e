// An instance with static storage and an open port, destroyed at exit after
// the thread's own objects (its event loop among them) have gone. Run under
// the sanitizers, a use of the loop after it is gone is a failure.

#include <pty.h>
#include <unistd.h>

#include <cstdio>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>

namespace {
vorn::cVornDll line;
}

int main() {
  int master = -1, slave = -1;
  char name[256];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  if (!line.InitComPort(name, 9600, "N", 8, "1")) {
    std::fprintf(stderr, "cannot open %s: %s\n", name, line.lastOpenError().message.c_str());
    return 1;
  }
  line.setTipoComunicacao(0);
  line.setNextExchangeOptions({1, 20});
  line.baSolicitaStatus(1);  // nobody answers: its timers ran on this thread's loop
  if (line.chegaramDadosRelogio(1) != vorn::Erro) return 1;
  vorn::EventLoop::current().runFor(std::chrono::milliseconds(5));
  std::puts("static instance: exiting with the port open");
  return 0;  // `line` is destroyed after the thread's loop object
}
