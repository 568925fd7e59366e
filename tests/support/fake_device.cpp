#include "support/fake_device.hpp"

#include <asio/steady_timer.hpp>

#include <memory>

#include <vorn/error.hpp>
#include <vorn/event_loop.hpp>

#include "platform/asio_loop.hpp"

namespace vorn::teste {

void FakeDevice::depois(int atrasoMs, std::function<void()> acao) {
  auto t = std::make_shared<asio::steady_timer>(platform::contexto());
  t->expires_after(std::chrono::milliseconds(atrasoMs));
  t->async_wait([t, vivo = std::weak_ptr<int>(vivo_), acao = std::move(acao)](const asio::error_code& ec) {
    if (!ec && !vivo.expired()) acao();
  });
}

void FakeDevice::recebe(const std::string& texto, int atrasoMs) {
  depois(atrasoMs, [this, texto] {
    entrada_ += texto;
    evento_ = comm_event::Received;
    if (onComm_) onComm_();
  });
}

void FakeDevice::eventoLinha(int16_t codigo, int atrasoMs) {
  depois(atrasoMs, [this, codigo] {
    evento_ = codigo;
    if (onComm_) onComm_();
  });
}

void FakeDevice::CommPort(int16_t port) {
  if (port < 1) throw DeviceError(errc::InvalidPort, "invalid port");
  porta = port;
}

void FakeDevice::Settings(const std::string& s) {
  if (s.find("9999") != std::string::npos) throw DeviceError(errc::InvalidSettings, "refused");
  settings = s;
}

void FakeDevice::PortOpen(bool open) {
  if (open && recusaAbrir) throw DeviceError(errc::OpenFailed, "refused");
  aberta_ = open;
}

void FakeDevice::Output(const std::string& bytes) {
  if (!aberta_) throw DeviceError(errc::PortClosed, "the port is not open");
  escritas.push_back({Relogio::now(), bytes});
  if (aoEscrever) aoEscrever(*this, bytes);
}

void FakeDevice::drain() {
  if (drenagemMs > 0) {
    auto feito = std::make_shared<bool>(false);
    depois(drenagemMs, [feito] { *feito = true; });
    while (!*feito) EventLoop::current().runOne();
  }
  drenagens.push_back(Relogio::now());
}

}  // namespace vorn::teste
