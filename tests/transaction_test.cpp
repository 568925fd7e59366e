// The send-and-wait transaction: attempts, time-outs, the DTR sequence.
// Timing bounds are generous; speed belongs to the benchmarks.

#include <gtest/gtest.h>

#include "support/component_fixture.hpp"
#include "support/error_of.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using test::FakeDevice;
using test::hex;
using test::reply;
using test::toHex;
using Clock = steady_clock;

class Transaction : public test::ComponentTest {
 protected:
  // Time between consecutive writes.
  std::vector<milliseconds> intervals() {
    std::vector<milliseconds> r;
    for (std::size_t i = 1; i < fake->writes.size(); ++i)
      r.push_back(duration_cast<milliseconds>(fake->writes[i].at - fake->writes[i - 1].at));
    return r;
  }
};

TEST_F(Transaction, SilentTerminalThreeAttemptsThenError) {
  auto start = Clock::now();
  c->baSolicitaStatus(5);
  auto took = Clock::now() - start;
  ASSERT_EQ(fake->writes.size(), 3u);
  for (const auto& e : fake->writes) EXPECT_EQ(toHex(e.bytes), "FE 05 1F 00 1A F0");
  for (auto i : intervals()) {
    EXPECT_GE(i, 190ms);
    EXPECT_LT(i, 450ms);
  }
  EXPECT_GE(took, 590ms);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Erro);
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::TimedOut);
  EXPECT_EQ(c->lastExchange().attempts, 3);
}

TEST_F(Transaction, DeletingCollectionsMakeOneAttempt) {
  for (auto command : {&cVornDll::baColetaEliminando, &cVornDll::rtColetaEliminando}) {
    fake->writes.clear();
    (c.get()->*command)(1);
    EXPECT_EQ(fake->writes.size(), 1u);
    EXPECT_EQ(toHex(fake->writes[0].bytes), "FE 01 0F 00 0E F0");
    EXPECT_EQ(c->chegaramDadosRelogio(1), Erro);
    EXPECT_EQ(c->lastExchange().kind, ExchangeKind::DeletingCollection);
  }
  fake->writes.clear();
  c->rtColetaMantendo(1);
  EXPECT_EQ(fake->writes.size(), 3u);
  EXPECT_EQ(c->lastExchange().kind, ExchangeKind::Collection);
}

TEST_F(Transaction, ValidReplyToTheSecondAttempt) {
  fake->onWrite = [](FakeDevice& d, const std::string&) {
    if (d.writes.size() == 2) d.deliver(reply(5, 0, hex("12 34 56 78")), 20);
  };
  c->baColetaMantendo(5);
  EXPECT_EQ(fake->writes.size(), 2u);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemTemDados);
  EXPECT_EQ(c->getDadosRelogio(5), "12345678");
}

TEST_F(Transaction, InvalidReplyEndsTheAttemptAtOnce) {
  fake->onWrite = [](FakeDevice& d, const std::string&) {
    d.deliver(d.writes.size() == 1 ? reply(6, 15) : reply(5, 15), 10);
  };
  auto start = Clock::now();
  c->baLimpaBufferColeta(5);
  EXPECT_EQ(fake->writes.size(), 2u);
  EXPECT_LT(Clock::now() - start, 180ms) << "an invalid reply does not wait for the time-out";
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
  EXPECT_EQ(c->lastExchange().kind, ExchangeKind::Command);
}

TEST_F(Transaction, LineLostRaisesSkipsTheRestAndLeavesTheEntry) {
  alwaysReply(reply(5, 15));
  c->baIniciaBackUp(5);
  ASSERT_EQ(c->chegaramDadosRelogio(5), OK);
  fake->writes.clear();
  fake->onWrite = [](FakeDevice& d, const std::string&) { d.loseLine(50); };
  ASSERT_EQ(test::errorOf<DeviceError>([&] { c->baIniciaBackUp(5); }), errc::LineLost)
      << "a line lost during the command must raise from it";
  EXPECT_EQ(fake->writes.size(), 1u) << "the remaining attempts are skipped";
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::LineLost);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK) << "the entry is left as it was";
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
  // No time-out of the abandoned attempt fires later.
  EventLoop::current().runFor(400ms);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_FALSE(c->PortOpen());
  ASSERT_EQ(test::errorOf<DeviceError>([&] { c->baIniciaBackUp(5); }), errc::PortClosed)
      << "the next command meets the closed port";
}

TEST_F(Transaction, IntervalInForce) {
  // Measured between the first two writes of a command answered on its
  // second attempt.
  auto answerTheSecondAttempt = [this](int address) {
    fake->writes.clear();
    fake->onWrite = [address](FakeDevice& d, const std::string&) {
      if (d.writes.size() == 2) d.deliver(reply(address, 15), 5);
    };
  };
  auto firstInterval = [this] { return intervals().at(0); };

  answerTheSecondAttempt(5);
  c->baLimpaBufferColeta(5);
  EXPECT_GE(firstInterval(), 190ms);
  EXPECT_LT(firstInterval(), 450ms);

  alwaysReply(reply(5, 15));
  c->rtLimpaListaControle(5);
  EXPECT_EQ(c->lastExchange().replyTimeoutMs, 2000);
  answerTheSecondAttempt(5);
  c->baLimpaBufferColeta(5);
  EXPECT_GE(firstInterval(), 1950ms);
  EXPECT_LT(firstInterval(), 2600ms);

  alwaysReply(reply(5, 15));
  c->rtInsereCartao(5, "1234567890123456", "123456");
  EXPECT_EQ(c->lastExchange().replyTimeoutMs, 400);
  answerTheSecondAttempt(5);
  c->baIniciaBackUp(5);
  EXPECT_GE(firstInterval(), 390ms);
  EXPECT_LT(firstInterval(), 800ms);

  alwaysReply(reply(5, 15));
  c->rtEnviaSinalSonoro(5, Atencao);
  EXPECT_EQ(c->lastExchange().replyTimeoutMs, 200);
}

TEST_F(Transaction, HalfDuplexDtrSequence) {
  c->setTipoComunicacao(1);
  c->setTempoDTR(30, 40);
  fake->drainMs = 25;
  alwaysReply(reply(5, 15), 5);
  fake->modem.clear();
  c->baSalvaPonteiroColeta(5);
  ASSERT_EQ(fake->writes.size(), 1u);
  ASSERT_EQ(fake->dtr().size(), 2u);
  ASSERT_EQ(fake->drains.size(), 1u);
  EXPECT_TRUE(fake->dtr()[0].on);
  EXPECT_FALSE(fake->dtr()[1].on);
  auto written = fake->writes[0].at;
  EXPECT_GE(written - fake->dtr()[0].at, 28ms) << "the transmit guard comes before the write";
  EXPECT_GE(fake->drains[0] - written, 24ms);
  EXPECT_GE(fake->dtr()[1].at, fake->drains[0]) << "DTR drops only after the frame has left";
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK) << "a reply during the receive guard counts";

  // Without guard times both waits end at once.
  c->setTempoDTR(0, 0);
  fake->drainMs = 0;
  fake->modem.clear();
  fake->writes.clear();
  c->baSalvaPonteiroColeta(5);
  ASSERT_EQ(fake->dtr().size(), 2u);
  EXPECT_LT(fake->writes[0].at - fake->dtr()[0].at, 100ms);
}

TEST_F(Transaction, OtherLinkTypesNeverTouchDtr) {
  c->setTipoComunicacao(2);
  alwaysReply(reply(5, 15));
  fake->modem.clear();
  c->baSalvaPonteiroColeta(5);
  EXPECT_TRUE(fake->dtr().empty());
  EXPECT_TRUE(fake->drains.empty());
}

TEST_F(Transaction, ReplyInsideTheReceiveGuardEndsTheAttemptAtOnce) {
  // The reply arrives during a long receive guard: it is taken, and the
  // command returns without spending the rest of the guard.
  c->setTipoComunicacao(1);
  c->setTempoDTR(5, 400);
  alwaysReply(reply(5, 0, hex("42")), 10);
  auto start = Clock::now();
  c->baColetaEliminando(5);
  EXPECT_LT(Clock::now() - start, 300ms);
  EXPECT_EQ(fake->writes.size(), 1u);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getDadosRelogio(5), "42") << "a deleted record is not lost";
}

TEST_F(Transaction, ReplyCutOffMidFrameEndsAsTimeOut) {
  alwaysReply(hex("FE 05 00 04 12"), 20);
  auto start = Clock::now();
  c->baColetaMantendo(5);
  auto took = Clock::now() - start;
  EXPECT_EQ(fake->writes.size(), 3u);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Erro);
  // Each attempt: the 200 ms time-out plus the wire time of the largest
  // frame (261 bytes at 9600 baud, 10 bits each at 8N1: 272 ms).
  EXPECT_GE(took, 3 * 470ms);
  EXPECT_LT(took, 3 * 1200ms);
}

TEST_F(Transaction, AReplyMayTakeTheWireTimeOfTheLargestFrameAtTheLinesFraming) {
  // Once a reply has begun, it may go on for the time-out plus the largest
  // frame on the wire: at 1200 baud 2175 ms at 8N1 (10 bits a byte), 2610 ms
  // at 8E2 (12). A reply whose end comes between the two is whole only on
  // the line with the longer framing.
  struct Case {
    const char* parity;
    const char* stopBits;
    bool whole;
  };
  const std::string whole = reply(5, 0, hex("12 34"));
  for (const Case& k : {Case{"N", "1", false}, Case{"E", "2", true}}) {
    SCOPED_TRACE(std::string("8") + k.parity + k.stopBits);
    ASSERT_TRUE(c->InitComPort(1, 1200, k.parity, 8, k.stopBits));
    fake->onWrite = [whole](FakeDevice& d, const std::string&) {
      d.deliver(whole.substr(0, 3), 20);
      d.deliver(whole.substr(3), 100 + 2390);
    };
    c->setNextExchangeOptions({1, 100});
    c->baColetaMantendo(5);
    EXPECT_EQ(c->chegaramDadosRelogio(5), k.whole ? OK : Erro);
    if (k.whole) {
      EXPECT_EQ(c->getDadosRelogio(5), "1234");
    }
  }
}

TEST_F(Transaction, ALongReplyStillArrivingCompletes) {
  // 255 payload bytes in pieces, the last arriving well after the interval.
  std::string payload(255, '\x11');
  std::string whole = reply(5, 0, payload);
  fake->onWrite = [whole](FakeDevice& d, const std::string&) {
    for (int i = 0; i < 5; ++i) d.deliver(whole.substr(static_cast<std::size_t>(i) * 50, 50), 50 + 60 * i);
    d.deliver(whole.substr(250), 50 + 60 * 5);
  };
  c->baColetaMantendo(5);
  EXPECT_EQ(fake->writes.size(), 1u);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getDadosRelogio(5), std::string(510, '1'));
}

TEST_F(Transaction, AStaleFrameInTheBufferIsNotTheNextCommandsReply) {
  // A reply from clock 3 arrives while clock 2 is asked (rejected, kept);
  // a later command to clock 3 must not take it for its own reply.
  fake->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(reply(3, 0, hex("99 99")), 5); };
  c->baColetaEliminando(2);
  EXPECT_NE(c->chegaramDadosRelogio(2), OK);
  fake->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(reply(3, 0, hex("12 34")), 30); };
  c->baColetaEliminando(3);
  EXPECT_EQ(c->chegaramDadosRelogio(3), OK);
  EXPECT_EQ(c->getDadosRelogio(3), "1234");
}

TEST_F(Transaction, AFrameCutOffDoesNotSwallowTheNextAttemptsReply) {
  fake->onWrite = [](FakeDevice& d, const std::string&) {
    if (d.writes.size() == 1) d.deliver(hex("FE 05 00 12 34"), 5);  // stops; length 0x12 never met
    else d.deliver(reply(5, 0, hex("56 78")), 5);
  };
  c->baColetaMantendo(5);
  EXPECT_EQ(fake->writes.size(), 2u);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getDadosRelogio(5), "5678");
}

TEST_F(Transaction, ClosedPortRaisesAndLeavesTheTable) {
  c->ClosePort();
  ASSERT_EQ(test::errorOf<DeviceError>([&] { c->baSolicitaStatus(5); }), errc::PortClosed)
      << "a command on a closed port must raise";
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
  EXPECT_TRUE(fake->writes.empty());
  // No time-out is left running after the failed command.
  EventLoop::current().runFor(300ms);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
}

TEST_F(Transaction, EncodingErrorChangesNothing) {
  alwaysReply(reply(5, 15));
  c->baIniciaBackUp(5);
  fake->writes.clear();
  EXPECT_THROW(c->baProgramaAmostragem(6, 256), RuntimeError);
  EXPECT_THROW(c->baIniciaBackUp(160), RuntimeError);
  EXPECT_TRUE(fake->writes.empty());
  EXPECT_EQ(c->lastExchange().clock, 5) << "the failed commands left no exchange";
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
}

TEST_F(Transaction, CommandStateAfterReturn) {
  alwaysReply(reply(7, 0, hex("01 02 03")));
  c->baSolicitaStatus(7);
  EXPECT_EQ(lastWrite(), "FE 07 1F 00 18 F0");
  EXPECT_EQ(c->lastExchange().kind, ExchangeKind::Status);
  EXPECT_EQ(c->lastExchange().attempts, 1);
  EXPECT_EQ(c->getFuncaoRelogio(7), MensagemStatus);
  EXPECT_EQ(c->getDadosRelogio(7), "010203");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

class HostLoop : public test::ComponentTest {};

TEST_F(HostLoop, HostWorkRunsDuringAWaitAndCommandsRunFromHostWork) {
  // The host's own posted work runs while a command waits for its reply.
  bool ran = false;
  EventLoop::current().post([&] { ran = true; });
  c->baSolicitaStatus(5);  // silent terminal: three attempts
  EXPECT_TRUE(ran);

  // A command started from inside the host's own event handling still gets
  // its reply, the wait running the loop re-entrantly.
  alwaysReply(test::reply(5, 15), 5);
  bool finished = false;
  EventLoop::current().post([&] {
    c->baIniciaBackUp(5);
    finished = true;
  });
  auto deadline = Clock::now() + 5s;
  while (!finished && Clock::now() < deadline) EventLoop::current().runFor(10ms);
  EXPECT_TRUE(finished);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
}

}  // namespace
}  // namespace vorn
