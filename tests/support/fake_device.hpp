#pragma once
// A scripted serial device: records every write and DTR change with a
// timestamp, and delivers received text and line events through the event
// loop, as a real device would.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <vorn/serial_device.hpp>

namespace vorn::teste {

using Relogio = std::chrono::steady_clock;

class FakeDevice final : public SerialDevice {
 public:
  struct Escrita {
    Relogio::time_point quando;
    std::string bytes;
  };
  struct MudancaDtr {
    Relogio::time_point quando;
    bool ligado;
  };

  // Called for each frame written, to script the terminal's answer.
  std::function<void(FakeDevice&, const std::string& quadro)> aoEscrever;

  // Delivers text as received data after `atrasoMs`.
  void recebe(const std::string& texto, int atrasoMs = 0);
  // Raises a line event after `atrasoMs`.
  void eventoLinha(int16_t codigo, int atrasoMs = 0);

  std::vector<Escrita> escritas;
  std::vector<MudancaDtr> dtr;
  std::vector<Relogio::time_point> drenagens;
  std::string settings;
  int16_t porta = 0;
  std::string caminho;
  bool recusaAbrir = false;
  int drenagemMs = 0;  // how long drain() takes

  void CommPort(int16_t port) override;
  void DevicePath(const std::string& path) override { caminho = path; }
  void Settings(const std::string& s) override;
  void RThreshold(int16_t) override {}
  void Handshaking(int32_t) override {}
  void InputMode(int32_t) override {}
  void InputLen(int16_t) override {}
  void NullDiscard(bool) override {}
  bool PortOpen() const override { return aberta_; }
  void PortOpen(bool open) override;
  void DTREnable(bool enable) override { dtr.push_back({Relogio::now(), enable}); }
  void Output(const std::string& bytes) override;
  int16_t InBufferCount() const override { return static_cast<int16_t>(entrada_.size()); }
  std::string Input() override { return std::exchange(entrada_, {}); }
  int16_t CommEvent() const override { return evento_; }
  void OnComm(std::function<void()> handler) override { onComm_ = std::move(handler); }
  void drain() override;

 private:
  void depois(int atrasoMs, std::function<void()> acao);
  std::shared_ptr<int> vivo_ = std::make_shared<int>(0);  // pending deliveries die with the device
  bool aberta_ = false;
  std::string entrada_;
  int16_t evento_ = 0;
  std::function<void()> onComm_;
};

}  // namespace vorn::teste
