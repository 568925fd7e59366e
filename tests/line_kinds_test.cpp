// Line kinds beyond the plain DTR-switched line: RTS and the driver's RS-485
// mode as direction control, echo suppression on any line, and the USB
// adapters' low-latency mode.

#include <gtest/gtest.h>

#include <vorn/cVornDll.hpp>

#include "support/component_fixture.hpp"
#include "support/scripted_terminal.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using teste::FakeDevice;
using teste::hex;
using teste::resposta;

class Direcao : public teste::ComponenteTeste {};

// The modem-line changes as "DTR on", "RTS off", ...
std::vector<std::string> mudancas(const FakeDevice& f) {
  std::vector<std::string> r;
  for (const auto& m : f.modem)
    r.push_back(std::string(m.line == ModemLine::DTR ? "DTR" : "RTS") + (m.on ? " on" : " off"));
  return r;
}

TEST_F(Direcao, EachControlSwitchesItsOwnLineAroundTheFrame) {
  struct Caso {
    DirectionControl controle;
    std::vector<std::string> esperado;  // per command, after setTipoComunicacao(1)
    std::size_t rs485;                  // settings handed to the driver
  };
  const Caso casos[] = {
      {DirectionControl::Dtr, {"DTR on", "DTR off"}, 0},
      {DirectionControl::Rts, {"RTS on", "RTS off"}, 0},
      {DirectionControl::KernelRs485, {}, 1},
  };
  for (const auto& caso : casos) {
    SetUp();
    c->setTempoDTR(3, 7);
    c->setDirectionControl(caso.controle);
    c->setTipoComunicacao(1);
    fake->modem.clear();
    respondeSempre(resposta(1, 15), 1);
    c->baIniciaBackUp(1);
    ASSERT_EQ(c->chegaramDadosRelogio(1), OK);
    EXPECT_EQ(mudancas(*fake), caso.esperado) << static_cast<int>(caso.controle);
    ASSERT_EQ(fake->rs485.size(), caso.rs485);
    if (caso.rs485) {
      EXPECT_TRUE(fake->rs485[0].enabled);
      EXPECT_EQ(fake->rs485[0].delayBeforeSendMs, 3);
      EXPECT_EQ(fake->rs485[0].delayAfterSendMs, 7);
    }
    // On the line of RTS the drain comes before the switch, as with DTR.
    if (caso.controle == DirectionControl::Rts) {
      ASSERT_EQ(fake->drains.size(), 1u);
      EXPECT_LE(fake->drains[0], fake->modem[1].at);
      EXPECT_GE(fake->modem[1].at, fake->writes.back().at);
    }
    TearDown();
  }
}

TEST_F(Direcao, KernelRs485FollowsTheGuardTimesAndIsTurnedOffWhenLeft) {
  c->setDirectionControl(DirectionControl::KernelRs485);
  c->setTempoDTR(1, 2);
  c->setDirectionControl(DirectionControl::Rts);
  ASSERT_EQ(fake->rs485.size(), 3u);
  EXPECT_EQ(fake->rs485[1].delayBeforeSendMs, 1);
  EXPECT_EQ(fake->rs485[1].delayAfterSendMs, 2);
  EXPECT_FALSE(fake->rs485[2].enabled);
  EXPECT_EQ(c->directionControl(), DirectionControl::Rts);
}

TEST_F(Direcao, ADriverWithoutRs485Refuses) {
  fake->hasRs485 = false;
  try {
    c->setDirectionControl(DirectionControl::KernelRs485);
    ADD_FAILURE() << "must raise";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::LineControlFailed);
  }
  EXPECT_EQ(c->directionControl(), DirectionControl::Dtr) << "nothing changed";
  // Chosen while closed, it makes the next InitComPort fail.
  c->ClosePort();
  c->setDirectionControl(DirectionControl::KernelRs485);
  EXPECT_FALSE(c->InitComPort(1, 9600, "N", 8, "1"));
  EXPECT_EQ(c->lastOpenError().number, errc::LineControlFailed);
  EXPECT_FALSE(c->PortOpen());
  EXPECT_THROW(c->setDirectionControl(static_cast<DirectionControl>(7)), RuntimeError);
}

TEST(DirecaoPty, KernelRs485OnAPseudoTerminalIsAClearError) {
  teste::ScriptedTerminal terminal([](const std::string& q) -> std::vector<teste::Pedaco> {
    return {{1, resposta(static_cast<unsigned char>(q[1]), 0, hex("01 23"))}};
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.caminho(), 9600, "N", 8, "1"));
  try {
    c.setDirectionControl(DirectionControl::KernelRs485);
    ADD_FAILURE() << "a pseudo-terminal has no RS-485 mode";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::LineControlFailed);
    EXPECT_NE(std::string(e.what()).find("RS-485"), std::string::npos) << e.what();
  }
  // RTS switching works there (a pseudo-terminal ignores the line).
  c.setDirectionControl(DirectionControl::Rts);
  c.setTipoComunicacao(1);
  c.baSolicitaStatus(1);
  EXPECT_EQ(c.chegaramDadosRelogio(1), OK);
}

}  // namespace
}  // namespace vorn
