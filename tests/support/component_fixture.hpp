#pragma once
// A component on a scripted fake device, with the thread's exchange state
// reset, and a way to read the component's inner state.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>

#include "component/component_state.hpp"
#include "support/fake_device.hpp"
#include "support/hex.hpp"

namespace vorn::teste {

class ComponenteTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    transacao() = EstadoTransacao{};
    auto dispositivo = std::make_unique<FakeDevice>();
    fake = dispositivo.get();
    c = std::make_unique<cVornDll>(std::move(dispositivo));
    ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1"));
  }
  void TearDown() override {
    c.reset();
    // Let nothing queued for this test reach the next one.
    EventLoop::current().runFor(std::chrono::milliseconds(1));
  }

  auto& estado() { return detail::Acesso::estado(*c); }
  // Delivers text now, as the device would, outside any command.
  void chega(const std::string& texto) {
    fake->recebe(texto);
    EventLoop::current().runFor(std::chrono::milliseconds(5));
  }
  // Answers every frame written with `texto` after `atrasoMs`.
  void respondeSempre(const std::string& texto, int atrasoMs = 5) {
    fake->aoEscrever = [texto, atrasoMs](FakeDevice& d, const std::string&) { d.recebe(texto, atrasoMs); };
  }

  FakeDevice* fake = nullptr;
  std::unique_ptr<cVornDll> c;
};

}  // namespace vorn::teste
