#include "support/scripted_terminal.hpp"
#include "support/wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vorn::test {

ScriptedTerminal::ScriptedTerminal(Roteiro roteiro) : roteiro_(std::move(roteiro)) {
  char nome[256];
  if (::openpty(&mestre_, &escravo_, nome, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  caminho_ = nome;
  ::fcntl(mestre_, F_SETFL, ::fcntl(mestre_, F_GETFL) | O_NONBLOCK);
  // Raw on our side too, so that every byte passes unchanged.
  termios t{};
  ::tcgetattr(escravo_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(escravo_, TCSANOW, &t);
  if (::pipe(parada_) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { executa(); });
}

ScriptedTerminal::~ScriptedTerminal() {
  char c = 0;
  (void)!::write(parada_[1], &c, 1);
  thread_.join();
  for (int fd : {mestre_, escravo_, parada_[0], parada_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> ScriptedTerminal::quadros() {
  std::lock_guard l(mutex_);
  return quadros_;
}

void ScriptedTerminal::desliga() {
  char c = 1;
  (void)!::write(parada_[1], &c, 1);
}

// Writes everything unless asked to stop meanwhile: a host that no longer
// reads must not keep this thread, and the fixture's destructor, waiting.
bool ScriptedTerminal::escreveTudo(const std::string& bytes) {
  std::size_t feito = 0;
  while (feito < bytes.size()) {
    pollfd p[2] = {{mestre_, POLLOUT, 0}, {parada_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents & POLLIN) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    if (!(p[0].revents & POLLOUT)) continue;
    ssize_t n = ::write(mestre_, bytes.data() + feito, std::min<std::size_t>(bytes.size() - feito, 4096));
    if (n > 0) feito += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return true;
}

void ScriptedTerminal::executa() {
  wire::FrameCutter recebido;
  for (;;) {
    pollfd p[2] = {{mestre_, POLLIN, 0}, {parada_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents & POLLIN) {
      char c = 0;
      (void)!::read(parada_[0], &c, 1);
      if (c == 1) {
        // Unplugged: both of our ends go, so the host's read sees the hang-up.
        ::close(mestre_);
        ::close(escravo_);
        mestre_ = escravo_ = -1;
      }
      return;
    }
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLHUP | POLLERR)) {
        // No host has the line open yet; wait a little before polling again.
        ::usleep(2000);
      }
      continue;
    }
    char bloco[512];
    ssize_t n = ::read(mestre_, bloco, sizeof bloco);
    if (n <= 0) continue;
    recebido.feed(std::string_view(bloco, static_cast<std::size_t>(n)));
    while (auto proximo = recebido.next()) {
      const std::string& quadro = *proximo;
      {
        std::lock_guard l(mutex_);
        quadros_.push_back(quadro);
      }
      for (const Piece& pedaco : roteiro_(quadro)) {
        if (pedaco.atrasoMs > 0) ::usleep(static_cast<useconds_t>(pedaco.atrasoMs) * 1000);
        bool parou = false;
        for (int k = 0; k < pedaco.vezes && !parou; ++k) parou = !escreveTudo(pedaco.bytes);
        if (parou) break;
      }
    }
  }
}

}  // namespace vorn::test
