// Line kinds beyond the plain DTR-switched line: RTS and the driver's RS-485
// mode as direction control, echo suppression on any line, and the USB
// adapters' low-latency mode.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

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

// --- Echo suppression ----------------------------------------------------------------

class Eco : public teste::ComponenteTeste {};

TEST_F(Eco, TheEchoIsDroppedByCountWhateverItLooksLike) {
  const std::string status = resposta(1, 0, hex("01 23"));
  struct Caso {
    const char* nome;
    int32_t tipo;
    // What the line gives back for the frame written, piece by piece.
    std::function<std::vector<std::string>(const std::string& quadro)> linha;
    EnResposta resposta;
    int32_t tentativas, ecos, colisoes;
    ExchangeReport::End fim;
  };
  const std::string eco = hex("FE 01 1F 00 1E F0");
  const Caso casos[] = {
      {"echo, then the reply", 0, [&](const std::string& q) { return std::vector<std::string>{q, status}; }, OK, 1, 1,
       0, ExchangeReport::End::Reply},
      {"echo and reply in one piece", 0, [&](const std::string& q) { return std::vector<std::string>{q + status}; },
       OK, 1, 1, 0, ExchangeReport::End::Reply},
      {"echo cut in pieces", 1,
       [&](const std::string& q) {
         return std::vector<std::string>{q.substr(0, 2), q.substr(2, 3), q.substr(5) + status.substr(0, 3),
                                         status.substr(3)};
       },
       OK, 1, 1, 0, ExchangeReport::End::Reply},
      // A reply that is byte for byte our frame is a reply once the echo went.
      {"a reply equal to the frame", 1, [&](const std::string& q) { return std::vector<std::string>{q, q}; }, OK, 1,
       1, 0, ExchangeReport::End::Reply},
      {"another sender over our frame, every attempt", 0,
       [&](const std::string& q) {
         std::string garbled = q;
         garbled[2] = '\x55';
         return std::vector<std::string>{garbled, status};
       },
       Aguardando, 3, 0, 3, ExchangeReport::End::Collision},
      // The first bytes must be our frame: a reply in their place collides.
      {"no echo at all", 0, [&](const std::string&) { return std::vector<std::string>{status}; }, Aguardando, 3, 0,
       3, ExchangeReport::End::Collision},
      {"the echo and then silence", 0, [&](const std::string& q) { return std::vector<std::string>{q}; }, Erro, 3, 3,
       0, ExchangeReport::End::TimedOut},
  };
  for (const auto& caso : casos) {
    SetUp();
    c->setEchoSuppression(true);
    c->setTipoComunicacao(caso.tipo);
    fake->onWrite = [&](FakeDevice& d, const std::string& q) {
      int atraso = 1;
      for (const auto& pedaco : caso.linha(q)) d.deliver(pedaco, atraso++);
    };
    c->setNextExchangeOptions([] {
      ExchangeOptions o;
      o.replyTimeoutMs = 60;
      return o;
    }());
    c->baSolicitaStatus(1);
    auto r = c->lastExchange();
    EXPECT_EQ(c->chegaramDadosRelogio(1), caso.resposta) << caso.nome;
    EXPECT_EQ(r.attempts, caso.tentativas) << caso.nome;
    EXPECT_EQ(r.echoesDropped, caso.ecos) << caso.nome;
    EXPECT_EQ(r.collisions, caso.colisoes) << caso.nome;
    EXPECT_EQ(r.end, caso.fim) << caso.nome;
    if (caso.resposta == OK) {
      EXPECT_EQ(c->getFuncaoRelogio(1), caso.nome == std::string("a reply equal to the frame") ? MensagemDesconhecida
                                                                                                 : MensagemStatus)
          << caso.nome;
    }
    TearDown();
  }
}

TEST_F(Eco, ACollisionThenACleanAttempt) {
  c->setEchoSuppression(true);
  int vez = 0;
  fake->onWrite = [&](FakeDevice& d, const std::string& q) {
    std::string eco = q;
    if (vez++ == 0) eco[4] = '\x00';
    d.deliver(eco + hex("11 22"), 1);  // the rest of the garbled piece is not a frame start either
    d.deliver(resposta(1, 15), 3);
  };
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->chegaramDadosRelogio(1), OK);
  EXPECT_EQ(c->lastExchange().collisions, 1);
  EXPECT_EQ(c->lastExchange().attempts, 2);
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::Reply);
}

TEST_F(Eco, WithoutTheSettingTheTypeOneRuleHolds) {
  // Type 1: a copy of the frame in the receive guard is dropped, the reply after it taken.
  c->setTipoComunicacao(1);
  fake->onWrite = [&](FakeDevice& d, const std::string& q) {
    d.deliver(q, 1);
    d.deliver(resposta(1, 15), 2);
  };
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->chegaramDadosRelogio(1), OK);
  EXPECT_EQ(c->lastExchange().echoesDropped, 1);
  // Type 0: nothing is dropped; a copy of our frame is a frame from our address.
  c->getDadosRelogio(1);
  c->setTipoComunicacao(0);
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->lastExchange().echoesDropped, 0);
  EXPECT_EQ(c->getFuncaoRelogio(1), MensagemDesconhecida);
}

TEST(EcoPty, AnEchoingLineCarriesEveryCommandAndACollisionIsSeen) {
  std::atomic<bool> colide{false};
  teste::ScriptedTerminal terminal([&](const std::string& q) -> std::vector<teste::Pedaco> {
    std::string eco = q;
    if (colide.exchange(false)) eco[1] = '\x77';
    return {{0, eco}, {2, resposta(static_cast<unsigned char>(q[1]) / 16 * 10 + q[1] % 16, 15)}};
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.caminho(), 9600, "N", 8, "1"));
  c.setEchoSuppression(true);
  for (int r : {1, 2, 12, 32}) {
    c.baIniciaBackUp(r);
    EXPECT_EQ(c.chegaramDadosRelogio(r), OK) << r;
    EXPECT_EQ(c.getFuncaoRelogio(r), MensagemOK) << r;
    EXPECT_EQ(c.lastExchange().echoesDropped, 1) << r;
    EXPECT_EQ(c.lastExchange().attempts, 1) << r;
  }
  colide = true;
  c.baIniciaBackUp(5);
  EXPECT_EQ(c.chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c.lastExchange().collisions, 1);
  EXPECT_EQ(c.lastExchange().attempts, 2);
}

// --- Low latency -------------------------------------------------------------------

TEST(BaixaLatencia, APseudoTerminalRefusesAndTheLineStillWorks) {
  teste::ScriptedTerminal terminal([](const std::string& q) -> std::vector<teste::Pedaco> {
    return {{1, resposta(static_cast<unsigned char>(q[1]), 0, hex("01 23"))}};
  });
  auto d = makeSystemSerialDevice();
  auto* device = d.get();
  cVornDll c(std::move(d));
  ASSERT_TRUE(c.InitComPort(terminal.caminho(), 9600, "N", 8, "1")) << c.lastOpenError().message;
  EXPECT_FALSE(device->lowLatency().has_value()) << "a pseudo-terminal has no serial ioctls";
  c.setLowLatency(false);
  c.setLowLatency(true);
  c.baSolicitaStatus(1);
  EXPECT_EQ(c.chegaramDadosRelogio(1), OK);
}

TEST_F(Direcao, LowLatencyIsASettingOfTheDevice) {
  c->setLowLatency(false);
  c->setLowLatency(true);
  EXPECT_EQ(fake->lowLatencyRequests, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace vorn
