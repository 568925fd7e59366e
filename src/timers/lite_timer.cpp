#include "timers/lite_timer.hpp"

#include <memory>
#include <vector>

#include "platform/timer_service.hpp"

namespace vorn::timers {
namespace {

struct Entrada {
  int32_t identificador;
  std::weak_ptr<CLiteTimer> timer;  // never keeps a timer alive
};

// Entries in order of registration. Created by the first start request of
// the thread and released with its last entry.
thread_local std::unique_ptr<std::vector<Entrada>> tabela;

}  // namespace

namespace registro {

int32_t StartTimer(CLiteTimer& timer, int32_t intervalo, int32_t atual) noexcept {
  try {
    if (!tabela) tabela = std::make_unique<std::vector<Entrada>>();
    if (atual != 0 || intervalo <= 0) return atual;
    int32_t id = platform::SetTimer(intervalo, &TimerProc);
    if (id == 0) return 0;
    try {
      tabela->push_back({id, timer.weak_from_this()});
    } catch (...) {
      platform::KillTimer(id);
      return 0;
    }
    return id;
  } catch (...) {
    return 0;
  }
}

void StopTimer(int32_t& identificador) noexcept {
  try {
    if (!tabela || identificador == 0) return;
    if (!platform::KillTimer(identificador)) return;
    std::erase_if(*tabela, [&](const Entrada& e) { return e.identificador == identificador; });
    identificador = 0;
    if (tabela->empty()) tabela.reset();
  } catch (...) {
  }
}

bool TimerRunning(int32_t identificador) noexcept { return identificador != 0; }

void TimerProc(uint32_t mensagem, int32_t identificador) noexcept {
  if (mensagem != platform::MensagemTimer) return;
  try {
    if (!tabela) return;
    // Handlers may start, stop or destroy timers while we walk: walk a copy,
    // and call only timers that are still registered and still alive.
    std::vector<Entrada> copia = *tabela;
    for (const Entrada& e : copia) {
      if (!tabela) return;
      bool registrado = false;
      for (const Entrada& atual : *tabela)
        if (atual.identificador == e.identificador && !atual.timer.owner_before(e.timer) &&
            !e.timer.owner_before(atual.timer))
          registrado = true;
      if (!registrado) continue;
      if (auto vivo = e.timer.lock()) vivo->TimerCallBack(identificador);
    }
  } catch (...) {
  }
}

bool Existe() noexcept { return tabela != nullptr; }
std::size_t Entradas() noexcept { return tabela ? tabela->size() : 0; }

}  // namespace registro

std::shared_ptr<CLiteTimer> CLiteTimer::criar() { return std::shared_ptr<CLiteTimer>(new CLiteTimer()); }

CLiteTimer::~CLiteTimer() {
  registro::StopTimer(timerId_);
  // The entry must not outlive the object even if the platform refused to
  // kill its timer.
  if (timerId_ != 0 && tabela) {
    std::erase_if(*tabela, [&](const Entrada& e) { return e.identificador == timerId_; });
    if (tabela->empty()) tabela.reset();
  }
}

bool CLiteTimer::Enabled() const noexcept { return registro::TimerRunning(timerId_); }

void CLiteTimer::Enabled(bool blnEnabled) noexcept {
  if (!blnEnabled) {
    registro::StopTimer(timerId_);
  } else if (timerId_ == 0) {
    timerId_ = registro::StartTimer(*this, interval_, timerId_);
  }
}

void CLiteTimer::Interval(int32_t lngInterval) noexcept {
  if (lngInterval <= 0) {
    interval_ = 0;
    registro::StopTimer(timerId_);
    return;
  }
  if (timerId_ != 0) {
    registro::StopTimer(timerId_);
    timerId_ = registro::StartTimer(*this, lngInterval, timerId_);
  }
  interval_ = lngInterval;
}

void CLiteTimer::TimerCallBack(int32_t identificador) noexcept {
  if (identificador != timerId_ || identificador == 0) return;
  try {
    if (Timer) Timer();
  } catch (...) {
    // A handler's failure ends here; the timer stays as the handler left it.
  }
}

}  // namespace vorn::timers
