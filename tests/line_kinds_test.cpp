// Line kinds beyond the plain DTR-switched line: RTS and the driver's RS-485
// mode as direction control, echo suppression on any line, and the USB
// adapters' low-latency mode.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <vorn/cVornDll.hpp>

#include "support/component_fixture.hpp"
#include "support/error_of.hpp"
#include "support/scripted_terminal.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using test::FakeDevice;
using test::hex;
using test::reply;

// Adds nothing to ComponentTest, which supplies the component c and the device fake it drives; the
// separate name groups the direction tests.
class Direction : public test::ComponentTest {};

// The modem-line changes as "DTR on", "RTS off", ...
std::vector<std::string> modemChanges(const FakeDevice& f) {
  // Keeps the order of the changes but drops their times. Any line other than DTR is written as
  // RTS.
  std::vector<std::string> r;
  for (const auto& m : f.modem)
    r.push_back(std::string(m.line == ModemLine::DTR ? "DTR" : "RTS") + (m.on ? " on" : " off"));
  return r;
}

// Runs one command under each control and checks that only the chosen line moves, on before the
// frame and off after it, and that the driver's own mode moves neither.
TEST_F(Direction, EachControlSwitchesItsOwnLineAroundTheFrame) {
  struct Case {
    DirectionControl control;
    std::vector<std::string> expected;  // per command, after setTipoComunicacao(1)
    std::size_t rs485;                  // settings handed to the driver
  };
  const Case cases[] = {
      {DirectionControl::Dtr, {"DTR on", "DTR off"}, 0},
      {DirectionControl::Rts, {"RTS on", "RTS off"}, 0},
      {DirectionControl::KernelRs485, {}, 1},
  };
  for (const auto& row : cases) {
    // Called by hand so that each row starts with a new component and fake. gtest also calls SetUp
    // before the body and TearDown after it, so the fixture has to bear the repeats.
    SetUp();
    // The times are set before the control because changing them under KernelRs485 hands the
    // driver a second set of settings, and the row expects one. They differ so that a swap of
    // before and after would show.
    c->setTempoDTR(3, 7);
    c->setDirectionControl(row.control);
    c->setTipoComunicacao(1);
    // Drops the line changes made while opening and choosing the type, leaving those of the
    // command alone.
    fake->modem.clear();
    alwaysReply(reply(1, 15), 1);
    c->baIniciaBackUp(1);
    ASSERT_EQ(c->chegaramDadosRelogio(1), OK);
    EXPECT_EQ(modemChanges(*fake), row.expected) << static_cast<int>(row.control);
    // An ASSERT, since the lines below index into the list.
    ASSERT_EQ(fake->rs485.size(), row.rs485);
    if (row.rs485) {
      EXPECT_TRUE(fake->rs485[0].enabled);
      EXPECT_EQ(fake->rs485[0].delayBeforeSendMs, 3);
      EXPECT_EQ(fake->rs485[0].delayAfterSendMs, 7);
    }
    // On the line of RTS the drain comes before the switch, as with DTR.
    if (row.control == DirectionControl::Rts) {
      ASSERT_EQ(fake->drains.size(), 1u);
      // modem[0] switches the line on and modem[1] switches it off. Switching off before the
      // output has drained would cut the end of the frame.
      EXPECT_LE(fake->drains[0], fake->modem[1].at);
      EXPECT_GE(fake->modem[1].at, fake->writes.back().at);
    }
    TearDown();
  }
}

// Three settings reach the driver in turn: the mode switched on, the same mode again with the new
// guard times of 1 and 2, and the mode switched off when RTS takes over.
TEST_F(Direction, KernelRs485FollowsTheGuardTimesAndIsTurnedOffWhenLeft) {
  c->setDirectionControl(DirectionControl::KernelRs485);
  c->setTempoDTR(1, 2);
  c->setDirectionControl(DirectionControl::Rts);
  ASSERT_EQ(fake->rs485.size(), 3u);
  EXPECT_EQ(fake->rs485[1].delayBeforeSendMs, 1);
  EXPECT_EQ(fake->rs485[1].delayAfterSendMs, 2);
  EXPECT_FALSE(fake->rs485[2].enabled);
  EXPECT_EQ(c->directionControl(), DirectionControl::Rts);
}

// On an open port the refusal raises at once and the old control stays. On a closed port the
// choice is accepted and the failure comes from InitComPort, as a false return with the reason in
// lastOpenError.
TEST_F(Direction, ADriverWithoutRs485Refuses) {
  fake->hasRs485 = false;
  EXPECT_EQ(test::errorOf<DeviceError>([&] { c->setDirectionControl(DirectionControl::KernelRs485); }),
            errc::LineControlFailed)
      << "must raise";
  EXPECT_EQ(c->directionControl(), DirectionControl::Dtr) << "nothing changed";
  // Chosen while closed, it makes the next InitComPort fail.
  c->ClosePort();
  c->setDirectionControl(DirectionControl::KernelRs485);
  EXPECT_FALSE(c->InitComPort(1, 9600, "N", 8, "1"));
  EXPECT_EQ(c->lastOpenError().number, errc::LineControlFailed);
  EXPECT_FALSE(c->PortOpen());
  // 7 is a bad argument and not a failure of the device, so it raises RuntimeError, not
  // DeviceError.
  EXPECT_THROW(c->setDirectionControl(static_cast<DirectionControl>(7)), RuntimeError);
}

TEST(DirectionPty, KernelRs485OnAPseudoTerminalIsAClearError) {
  // Answers with the address byte exactly as received. That works for address 1, whose encoded
  // byte is also 1; from 10 up it would have to be decoded first.
  test::ScriptedTerminal terminal([](const std::string& q) -> std::vector<test::Piece> {
    return {{1, reply(static_cast<unsigned char>(q[1]), 0, hex("01 23"))}};
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  // Caught by hand because the message is checked as well as the number: it must name RS-485.
  try {
    c.setDirectionControl(DirectionControl::KernelRs485);
    ADD_FAILURE() << "a pseudo-terminal has no RS-485 mode";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::LineControlFailed);
    EXPECT_NE(std::string(e.what()).find("RS-485"), std::string::npos) << e.what();
  }
  // RTS switching works there (a pseudo-terminal ignores the line).
  c.setDirectionControl(DirectionControl::Rts);
  // The refused mode must leave the port open and usable, so a whole command runs over it after
  // the switch to RTS.
  c.setTipoComunicacao(1);
  c.baSolicitaStatus(1);
  EXPECT_EQ(c.chegaramDadosRelogio(1), OK);
}

// --- Echo suppression ----------------------------------------------------------------

class Echo : public test::ComponentTest {};

// With suppression on, as many bytes as were written are taken off the front of the input and
// compared with the frame. A match is an echo and what follows is the reply; a difference is a
// collision and the frame is sent again, up to three attempts.
TEST_F(Echo, TheEchoIsDroppedByCountWhateverItLooksLike) {
  const std::string status = reply(1, 0, hex("01 23"));
  struct Case {
    const char* name;
    int32_t type;
    // What the line gives back for the frame written, piece by piece.
    std::function<std::vector<std::string>(const std::string& frame)> line;
    EnResposta arrived;
    // Totals over the whole command, not per attempt: an echo followed by silence counts three
    // attempts and three echoes.
    int32_t attempts, echoes, collisions;
    ExchangeReport::End end;
  };
  const std::string echo = hex("FE 01 1F 00 1E F0");
  const Case cases[] = {
      {"echo, then the reply", 0,
       [&](const std::string& q) {
         return std::vector<std::string>{q, status};
       },
       OK, 1, 1, 0, ExchangeReport::End::Reply},
      {"echo and reply in one piece", 0, [&](const std::string& q) { return std::vector<std::string>{q + status}; }, OK,
       1, 1, 0, ExchangeReport::End::Reply},
      {"echo cut in pieces", 1,
       [&](const std::string& q) {
         // The six-byte frame arrives as 2, 3 and 1 bytes, the last one together with the start of
         // the reply, so the echo ends in the middle of a piece.
         return std::vector<std::string>{q.substr(0, 2), q.substr(2, 3), q.substr(5) + status.substr(0, 3),
                                         status.substr(3)};
       },
       OK, 1, 1, 0, ExchangeReport::End::Reply},
      // A reply that is byte for byte our frame is a reply once the echo went.
      {"a reply equal to the frame", 1,
       [&](const std::string& q) {
         return std::vector<std::string>{q, q};
       },
       OK, 1, 1, 0, ExchangeReport::End::Reply},
      {"another sender over our frame, every attempt", 0,
       [&](const std::string& q) {
         std::string garbled = q;
         // Changes the function byte and keeps the length, so only comparing the content can
         // reveal the collision.
         garbled[2] = '\x55';
         return std::vector<std::string>{garbled, status};
       },
       Aguardando, 3, 0, 3, ExchangeReport::End::Collision},
      // The first bytes must be our frame: a reply in their place collides.
      {"no echo at all", 0, [&](const std::string&) { return std::vector<std::string>{status}; }, Aguardando, 3, 0, 3,
       ExchangeReport::End::Collision},
      {"the echo and then silence", 0, [&](const std::string& q) { return std::vector<std::string>{q}; }, Erro, 3, 3, 0,
       ExchangeReport::End::TimedOut},
  };
  for (const auto& row : cases) {
    SetUp();
    c->setEchoSuppression(true);
    c->setTipoComunicacao(row.type);
    fake->onWrite = [&](FakeDevice& d, const std::string& q) {
      int delay = 1;
      // Growing delays keep the pieces apart and in order.
      for (const auto& piece : row.line(q)) d.deliver(piece, delay++);
    };
    // A short reply timeout keeps the silent row quick, as it waits through all three attempts.
    c->setNextExchangeOptions([] {
      ExchangeOptions o;
      o.replyTimeoutMs = 60;
      return o;
    }());
    c->baSolicitaStatus(1);
    auto r = c->lastExchange();
    EXPECT_EQ(c->chegaramDadosRelogio(1), row.arrived) << row.name;
    EXPECT_EQ(r.attempts, row.attempts) << row.name;
    EXPECT_EQ(r.echoesDropped, row.echoes) << row.name;
    EXPECT_EQ(r.collisions, row.collisions) << row.name;
    EXPECT_EQ(r.end, row.end) << row.name;
    if (row.arrived == OK) {
      // The right side is a std::string so that the names are compared as text and not as
      // pointers. In that row the second copy of the frame is the reply, and its function is not
      // one a reply has.
      EXPECT_EQ(c->getFuncaoRelogio(1),
                row.name == std::string("a reply equal to the frame") ? MensagemDesconhecida : MensagemStatus)
          << row.name;
    }
    TearDown();
  }
}

TEST_F(Echo, ACollisionThenACleanAttempt) {
  c->setEchoSuppression(true);
  int attempt = 0;
  fake->onWrite = [&](FakeDevice& d, const std::string& q) {
    std::string echo = q;
    // Only the first write is garbled; the second attempt gets its echo back intact.
    if (attempt++ == 0) echo[4] = '\x00';
    d.deliver(echo + hex("11 22"), 1);  // the rest of the garbled piece is not a frame start either
    d.deliver(reply(1, 15), 3);
  };
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->chegaramDadosRelogio(1), OK);
  EXPECT_EQ(c->lastExchange().collisions, 1);
  EXPECT_EQ(c->lastExchange().attempts, 2);
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::Reply);
}

// Shows what each type does by itself with a copy of the frame: type 1 drops it as an echo, type 0
// treats it as a frame that came in.
TEST_F(Echo, WithoutTheSettingTheTypeOneRuleHolds) {
  // Type 1: a copy of the frame in the receive guard is dropped, the reply after it taken.
  c->setTipoComunicacao(1);
  fake->onWrite = [&](FakeDevice& d, const std::string& q) {
    d.deliver(q, 1);
    d.deliver(reply(1, 15), 2);
  };
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->chegaramDadosRelogio(1), OK);
  EXPECT_EQ(c->lastExchange().echoesDropped, 1);
  // Type 0: nothing is dropped as an echo; a copy of our frame is a frame
  // from our address with a function no acknowledge has, held while the
  // acknowledge after it may come, and taken when nothing else does.
  c->getDadosRelogio(1);
  c->setTipoComunicacao(0);
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->lastExchange().echoesDropped, 0);
  EXPECT_EQ(c->lastExchange().lateFrames, 1);
  EXPECT_EQ(c->getFuncaoRelogio(1), MensagemOK);
  fake->onWrite = [&](FakeDevice& d, const std::string& q) { d.deliver(q, 1); };
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->chegaramDadosRelogio(1), OK);
  EXPECT_EQ(c->getFuncaoRelogio(1), MensagemDesconhecida);
  // One write for each of the three baIniciaBackUp calls in this test.
  EXPECT_EQ(fake->writes.size(), 3u) << "the copy held was the answer: no further attempt";
}

TEST(EchoPty, AnEchoingLineCarriesEveryCommandAndACollisionIsSeen) {
  std::atomic<bool> collide{false};
  test::ScriptedTerminal terminal([&](const std::string& q) -> std::vector<test::Piece> {
    std::string echo = q;
    // Reading and clearing the flag in one step garbles a single echo, so the next attempt
    // succeeds.
    if (collide.exchange(false)) echo[1] = '\x77';
    // The address is decoded from its digit form, so 0x32 becomes 3 * 10 + 2 = 32. It comes from
    // the frame received and not from the garbled echo.
    return {{0, echo}, {2, reply(static_cast<unsigned char>(q[1]) / 16 * 10 + q[1] % 16, 15)}};
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  c.setEchoSuppression(true);
  for (int r : {1, 2, 12, 32}) {
    c.baIniciaBackUp(r);
    EXPECT_EQ(c.chegaramDadosRelogio(r), OK) << r;
    EXPECT_EQ(c.getFuncaoRelogio(r), MensagemOK) << r;
    EXPECT_EQ(c.lastExchange().echoesDropped, 1) << r;
    EXPECT_EQ(c.lastExchange().attempts, 1) << r;
  }
  collide = true;
  c.baIniciaBackUp(5);
  EXPECT_EQ(c.chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c.lastExchange().collisions, 1);
  EXPECT_EQ(c.lastExchange().attempts, 2);
}

// --- Low latency -------------------------------------------------------------------

TEST(LowLatency, APseudoTerminalRefusesAndTheLineStillWorks) {
  test::ScriptedTerminal terminal([](const std::string& q) -> std::vector<test::Piece> {
    return {{1, reply(static_cast<unsigned char>(q[1]), 0, hex("01 23"))}};
  });
  auto d = makeSystemSerialDevice();
  // The component takes ownership on the next line, so the pointer is fetched first; it is good
  // only while c lives.
  auto* device = d.get();
  cVornDll c(std::move(d));
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1")) << c.lastOpenError().message;
  EXPECT_FALSE(device->lowLatency().has_value()) << "a pseudo-terminal has no serial ioctls";
  // Neither call may throw on a line that has no such mode, and the command after them must still
  // get its reply.
  c.setLowLatency(false);
  c.setLowLatency(true);
  c.baSolicitaStatus(1);
  EXPECT_EQ(c.chegaramDadosRelogio(1), OK);
}

TEST_F(Direction, LowLatencyIsASettingOfTheDevice) {
  c->setLowLatency(false);
  c->setLowLatency(true);
  // The list must hold just these two requests in order, so nothing before them may have asked for
  // the mode. The extra parentheses keep the comma in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(fake->lowLatencyRequests, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace vorn
