#include "platform/timer_service.hpp"

#include <asio/steady_timer.hpp>

#include <map>
#include <memory>

#include "platform/asio_loop.hpp"

namespace vorn::platform {
namespace {

struct TimerPlataforma {
  explicit TimerPlataforma(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
  std::chrono::milliseconds periodo{0};
  std::chrono::steady_clock::time_point proxima;
  ProcedimentoTimer procedimento = nullptr;
  bool vivo = true;
};

struct Servico {
  std::map<int32_t, std::shared_ptr<TimerPlataforma>> timers;
  int32_t ultimo = 0;

  int32_t novoIdentificador() {
    for (;;) {
      ultimo = ultimo == INT32_MAX ? 1 : ultimo + 1;
      if (!timers.contains(ultimo)) return ultimo;
    }
  }
};

Servico& servico() {
  thread_local Servico s;
  return s;
}

void arma(const std::shared_ptr<TimerPlataforma>& t, int32_t id) {
  t->timer.expires_at(t->proxima);
  t->timer.async_wait([weak = std::weak_ptr<TimerPlataforma>(t), id](const asio::error_code& ec) {
    auto t = weak.lock();
    if (ec || !t || !t->vivo) return;
    // Next expiry on the original grid, so the period does not drift; a
    // thread that was kept from its loop for whole periods gets one expiry,
    // not a burst.
    t->proxima += t->periodo;
    auto agora = std::chrono::steady_clock::now();
    if (t->proxima <= agora) t->proxima = agora + t->periodo;
    arma(t, id);
    t->procedimento(MensagemTimer, id);
  });
}

}  // namespace

int32_t SetTimer(int32_t intervaloMs, ProcedimentoTimer procedimento) {
  if (intervaloMs < 1 || procedimento == nullptr) return 0;
  // The loop first: thread-local objects go in reverse order of creation, and
  // the timers must go before the loop they are bound to.
  auto& ctx = contexto();
  auto& s = servico();
  auto t = std::make_shared<TimerPlataforma>(ctx);
  t->periodo = std::chrono::milliseconds(intervaloMs);
  t->proxima = std::chrono::steady_clock::now() + t->periodo;
  t->procedimento = procedimento;
  int32_t id = s.novoIdentificador();
  s.timers.emplace(id, t);
  arma(t, id);
  return id;
}

bool KillTimer(int32_t identificador) {
  auto& s = servico();
  auto it = s.timers.find(identificador);
  if (it == s.timers.end()) return false;
  it->second->vivo = false;
  it->second->timer.cancel();
  s.timers.erase(it);
  return true;
}

}  // namespace vorn::platform
