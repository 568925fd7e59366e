// The ways an exchange fails, each against the outcome a host sees: two lines
// on one thread, re-entrant and cross-thread calls, stale bytes, echoes,
// strays, floods, stalled writes, a lost line, and an instance outliving its
// thread's loop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "support/component_fixture.hpp"
#include "support/error_of.hpp"
#include "support/scripted_terminal.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using test::FakeDevice;
using test::hex;
using test::reply;
using test::toHex;
using Clock = steady_clock;

using test::errorOf;

class Exchange : public test::ComponentTest {};

TEST_F(Exchange, TwoLinesOnOneThreadNeverSeeEachOthersBytes) {
  auto otherDevice = std::make_unique<FakeDevice>();
  FakeDevice* other = otherDevice.get();
  cVornDll b(std::move(otherDevice));
  ASSERT_TRUE(b.InitComPort(2, 9600, "N", 8, "1"));
  // Line B's terminal 5 answers late, while line A's command to 5 waits.
  other->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(reply(5, 0, hex("BB BB")), 5); };
  fake->onWrite = [&b](FakeDevice& d, const std::string&) {
    d.deliver(reply(5, 0, hex("AA AA")), 60);
    // Host work on line A's wait runs a command on line B.
    EventLoop::current().post([&b] { b.baColetaMantendo(5); });
  };
  c->baColetaMantendo(5);
  EXPECT_EQ(c->getDadosRelogio(5), "::::") << "line A has its own reply";
  EXPECT_EQ(b.getDadosRelogio(5), ";;;;") << "line B has its own reply";
  EXPECT_EQ(fake->writes.size(), 1u);
  EXPECT_EQ(other->writes.size(), 1u);

  // Bytes on a line whose instance sent nothing are written nowhere.
  other->onWrite = nullptr;
  other->deliver(reply(7, 0, hex("12")));
  EventLoop::current().runFor(20ms);
  EXPECT_EQ(b.chegaramDadosRelogio(7), Aguardando);
  EXPECT_EQ(c->chegaramDadosRelogio(7), Aguardando);
  // Nor is a reply that comes after its command gave up: line B's late
  // answer arrives while line A's next command runs the thread's loop.
  other->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(reply(5, 0, hex("99 99")), 40); };
  b.setNextExchangeOptions({1, 20});
  b.baColetaMantendo(5);
  ASSERT_EQ(b.chegaramDadosRelogio(5), Erro);
  fake->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(reply(5, 0, hex("AB CD")), 80); };
  c->baColetaMantendo(5);
  EXPECT_EQ(c->getDadosRelogio(5), ":;<=");
  EXPECT_EQ(b.chegaramDadosRelogio(5), Erro) << "a late reply was taken after its command had ended";
  EXPECT_EQ(b.peekData(5), ";;;;");
}

TEST_F(Exchange, ACommandFromHostWorkOnTheWaitingInstanceIsRefused) {
  int32_t refused = 0;
  fake->onWrite = [&](FakeDevice& d, const std::string&) {
    if (d.writes.size() == 1) {
      EventLoop::current().post([&] { refused = errorOf([&] { c->baSolicitaStatus(6); }); });
      d.deliver(reply(5, 15), 40);
    }
  };
  c->baIniciaBackUp(5);
  EXPECT_EQ(refused, errc::CommandInProgress);
  ASSERT_EQ(fake->writes.size(), 1u) << "nothing was sent for the refused command";
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK) << "the waiting command is unaffected";
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::Reply);
  EXPECT_EQ(c->chegaramDadosRelogio(6), Aguardando);
  // InitComPort and ClosePort are refused the same way.
  bool opened = true;
  int32_t closeRefused = 0;
  fake->onWrite = [&](FakeDevice& d, const std::string&) {
    EventLoop::current().post([&] {
      opened = c->InitComPort(1, 9600, "N", 8, "1");
      closeRefused = errorOf([&] { c->ClosePort(); });
    });
    d.deliver(reply(5, 15), 40);
  };
  c->baIniciaBackUp(5);
  EXPECT_FALSE(opened);
  EXPECT_EQ(c->lastOpenError().number, errc::CommandInProgress);
  EXPECT_EQ(closeRefused, errc::CommandInProgress);
  EXPECT_TRUE(c->PortOpen());
}

TEST_F(Exchange, CallsFromAnotherThreadRaiseInsteadOfHanging) {
  alwaysReply(reply(5, 15), 200);
  std::promise<int32_t> fromOther;
  std::thread t;
  fake->onWrite = [&](FakeDevice& d, const std::string&) {
    d.deliver(reply(5, 15), 100);
    // While this thread waits, another thread calls in.
    t = std::thread([&] { fromOther.set_value(errorOf([&] { c->baSolicitaStatus(5); })); });
  };
  c->baIniciaBackUp(5);
  auto f = fromOther.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the other thread hangs";
  EXPECT_EQ(f.get(), errc::WrongThread);
  t.join();
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
  std::thread([&] {
    for (auto* call : {+[](cVornDll& v) { v.chegaramDadosRelogio(1); }, +[](cVornDll& v) { v.PortOpen(); },
                       +[](cVornDll& v) { v.InitComPort(1, 9600, "N", 8, "1"); }})
      EXPECT_EQ(errorOf([&] { call(*c); }), errc::WrongThread);
  }).join();
}

TEST_F(Exchange, NothingReceivedBeforeTheFrameGoesOutCounts) {
  // A late reply of the previous command arrives during the next command's
  // transmit guard: it must not become the new command's answer.
  c->setTipoComunicacao(1);
  c->setTempoDTR(60, 0);
  fake->onWrite = [](FakeDevice& d, const std::string&) {
    if (d.writes.size() == 1) d.deliver(reply(5, 0, hex("11 11")), 250);  // after the time-out
    else d.deliver(reply(5, 0, hex("22 22")), 10);
  };
  c->setNextExchangeOptions({1, 200});
  c->baColetaMantendo(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Erro);
  c->baColetaMantendo(5);  // its transmit guard takes the late reply above
  EXPECT_EQ(c->getDadosRelogio(5), "2222");
  EXPECT_GE(fake->discards, 2) << "the device's pending input is discarded before each command's write";

  // Nor is the start of a reply cut off when its command gave up: joined to
  // the head of the next command's reply it would be a frame of its own,
  // checksum and all, ending on an F0 inside that reply's payload, before
  // the reply itself ends.
  const std::string cutOff = hex("FE 05 00 05");
  const std::string whole = reply(5, 0, hex("00 7F F0 12"));
  ASSERT_EQ(vorn::wire::frameAt(cutOff + whole, 0), 11u) << "the joined frame is valid";
  fake->onWrite = [&](FakeDevice& d, const std::string&) { d.deliver(d.writes.size() == 3 ? cutOff : whole, 5); };
  c->setNextExchangeOptions({1, 50});
  c->baColetaMantendo(5);
  ASSERT_EQ(c->chegaramDadosRelogio(5), Erro);
  c->baColetaMantendo(5);
  const std::string digits = "007??012";
  EXPECT_EQ(c->getDadosRelogio(5), digits) << "the next command's answer is its own reply";
}

TEST_F(Exchange, ALateAnswerDuringTheNextAttemptsGuardEndsTheCommand) {
  // The first attempt times out; its answer arrives during the second
  // attempt's transmit guard, and is this command's answer: no second frame.
  c->setTipoComunicacao(1);
  c->setTempoDTR(150, 0);
  fake->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(reply(5, 0, hex("77")), 90); };
  c->setNextExchangeOptions({3, 50});
  c->baColetaMantendo(5);
  EXPECT_EQ(fake->writes.size(), 1u);
  EXPECT_EQ(c->getDadosRelogio(5), "77");
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::Reply);
}

TEST_F(Exchange, TheEchoOfOurFrameIsNotAReplyAndAReplyEndsTheGuard) {
  c->setTipoComunicacao(1);
  c->setTempoDTR(0, 300);
  fake->onWrite = [](FakeDevice& d, const std::string& frame) {
    d.deliver(frame, 1);  // the converter's echo
    d.deliver(reply(5, 0, hex("42")), 20);
  };
  auto started = Clock::now();
  c->baColetaEliminando(5);
  EXPECT_LT(Clock::now() - started, 250ms) << "the reply ends the receive guard at once";
  EXPECT_EQ(c->getDadosRelogio(5), "42");
  EXPECT_EQ(c->lastExchange().echoesDropped, 1);
  EXPECT_EQ(fake->writes.size(), 1u);
  // An echo of a frame addressed to the same clock is not mistaken for a status.
  fake->onWrite = [](FakeDevice& d, const std::string& frame) { d.deliver(frame, 1); };
  c->setNextExchangeOptions({1, {}});
  c->baSolicitaStatus(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Erro);
}

TEST_F(Exchange, ANothingLeftReplyLikeTheRequestIsToldFromAnEcho) {
  // The deleting collections' "nothing left" is byte for byte the request.
  c->setTipoComunicacao(1);
  c->setTempoDTR(0, 100);
  const std::string nothingLeft = hex("FE 05 0F 00 0A F0");
  // A line that does not echo: a status reply, with no copy before it, says so.
  fake->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(reply(5, 0, hex("01")), 5); };
  c->baSolicitaStatus(5);
  ASSERT_EQ(c->getFuncaoRelogio(5), MensagemStatus);
  fake->onWrite = [&](FakeDevice& d, const std::string&) { d.deliver(nothingLeft, 20); };  // inside the guard
  c->setNextExchangeOptions({{}, 100});
  c->baColetaEliminando(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemNaoTemDados);
  EXPECT_EQ(c->lastExchange().echoesDropped, 0);

  // A line that echoes: the copy is dropped, and a record behind it is taken.
  ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1"));
  fake->onWrite = [](FakeDevice& d, const std::string& frame) {
    d.deliver(frame, 1);
    d.deliver(reply(5, 0, hex("01")), 10);
  };
  c->baSolicitaStatus(5);
  fake->onWrite = [&](FakeDevice& d, const std::string& frame) {
    d.deliver(frame, 1);
    d.deliver(reply(5, 0, hex("12 34")), 60);
  };
  c->baColetaEliminando(5);
  EXPECT_EQ(c->getDadosRelogio(5), "1234") << "the record behind the echo is not lost";
  // Its echo alone is no answer; its echo and then the same bytes are.
  fake->onWrite = [](FakeDevice& d, const std::string& frame) { d.deliver(frame, 1); };
  c->setNextExchangeOptions({{}, 100});
  c->baColetaEliminando(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Erro);
  fake->onWrite = [](FakeDevice& d, const std::string& frame) {
    d.deliver(frame, 1);
    d.deliver(frame, 30);
  };
  c->baColetaEliminando(5);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemNaoTemDados);
}

TEST_F(Exchange, AStrayFrameNeverEndsADeletingCollection) {
  for (auto command : {&cVornDll::baColetaEliminando, &cVornDll::rtColetaEliminando}) {
    fake->writes.clear();
    fake->onWrite = [](FakeDevice& d, const std::string&) {
      d.deliver(reply(6, 0, hex("99")), 5);         // another terminal
      d.deliver(hex("FE 05 00 01 77 00 F0"), 10);   // ours, corrupted
      d.deliver(reply(5, 0, hex("12 34 56")), 60);  // the record being deleted
    };
    (c.get()->*command)(5);
    EXPECT_EQ(fake->writes.size(), 1u);
    EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
    EXPECT_EQ(c->getDadosRelogio(5), "123456") << "the record the terminal deleted is not lost";
    EXPECT_EQ(c->lastExchange().framesSkipped, 2);
  }
}

// A stray start byte whose candidate holds the whole reply and ends, its
// checksum right by chance, on the reply's own end byte: the reply is taken,
// not the frame around it (whose payload would be the stray bytes and the
// reply's head).
TEST_F(Exchange, AStrayStartWrappingTheReplyIsNotTakenForIt) {
  const std::string record = reply(5, 0, hex("12 34"));
  ASSERT_EQ(toHex(record), "FE 05 00 02 12 34 21 F0");
  for (auto command : {&cVornDll::baColetaEliminando, &cVornDll::baColetaMantendo, &cVornDll::baSolicitaStatus}) {
    // A fresh line each time: the same payload to a record and a status
    // request would read as a copy of the other.
    SetUp();
    fake->onWrite = [&](FakeDevice& d, const std::string&) { d.deliver(hex("FE 05 00 07 7C") + record, 5); };
    (c.get()->*command)(5);
    EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
    EXPECT_EQ(c->getDadosRelogio(5), "1234");
  }
}

TEST_F(Exchange, AFragmentDuringTheReceiveGuardSwallowsNoLaterReply) {
  c->setTipoComunicacao(1);
  c->setTempoDTR(0, 50);
  fake->onWrite = [](FakeDevice& d, const std::string&) {
    if (d.writes.size() == 1) d.deliver(hex("FE 05 00 10 12 34"), 5);  // cut off in the guard
    else d.deliver(reply(5, 0, hex("56 78")), 5);
  };
  c->baColetaMantendo(5);
  EXPECT_EQ(c->getDadosRelogio(5), "5678");
  EXPECT_EQ(fake->writes.size(), 2u);
}

TEST_F(Exchange, AReplyFollowedByAFloodInOnePieceIsFound) {
  std::string flood(64 * 1024, '\xFE');
  fake->onWrite = [&](FakeDevice& d, const std::string&) { d.deliver(reply(5, 0, hex("12")) + flood, 5); };
  c->baColetaMantendo(5);
  EXPECT_EQ(c->getDadosRelogio(5), "12");
  EXPECT_EQ(fake->writes.size(), 1u);
}

TEST_F(Exchange, AStalledWriteFailsThatAttemptThenTheCommand) {
  fake->stalledWrites = 1;
  fake->stallMs = 30;
  alwaysReply(reply(5, 15));
  c->baIniciaBackUp(5);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK) << "the next attempt went through";
  fake->stalledWrites = 3;
  EXPECT_EQ(errorOf([&] { c->baIniciaBackUp(5); }), errc::WriteFailed);
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::WriteFailed);
}

TEST_F(Exchange, SettableAttemptsAndTimeOutAndTheReport) {
  c->setExchangeOptions(ExchangeKind::Status, {2, 50});
  auto started = Clock::now();
  c->baSolicitaStatus(5);
  auto took = Clock::now() - started;
  EXPECT_EQ(fake->writes.size(), 2u);
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 1500ms);
  auto r = c->lastExchange();
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.replyTimeoutMs, 50);
  EXPECT_EQ(r.end, ExchangeReport::End::TimedOut);
  EXPECT_GE(r.elapsed, 95ms);
  // For the next command only.
  fake->writes.clear();
  c->setNextExchangeOptions({1, {}});
  c->baSolicitaStatus(5);
  EXPECT_EQ(fake->writes.size(), 1u);
  fake->writes.clear();
  c->baSolicitaStatus(5);
  EXPECT_EQ(fake->writes.size(), 2u) << "back to the kind's setting";
  EXPECT_EQ(errorOf([&] { c->setExchangeOptions(ExchangeKind::Command, {0, {}}); }), errc::InvalidArgument);
  EXPECT_EQ(errorOf([&] { c->setNextExchangeOptions({{}, -5}); }), errc::InvalidArgument);
  // After a command gave up, the next waits for a quiet line: the late
  // window learnt, or the one the host set (0: none).
  c->setNextExchangeOptions({1, 20});
  c->baSolicitaStatus(5);
  c->setNextExchangeOptions({1, 20});
  c->baSolicitaStatus(5);
  EXPECT_GE(c->lastExchange().quietWaitMs, 50);
  c->setNextExchangeOptions({1, 20, 0});
  c->baSolicitaStatus(5);
  EXPECT_EQ(c->lastExchange().quietWaitMs, 0);
  c->setExchangeOptions(ExchangeKind::Status, {1, 20, 30});
  c->baSolicitaStatus(5);
  EXPECT_GE(c->lastExchange().quietWaitMs, 25);
  EXPECT_LT(c->lastExchange().quietWaitMs, 45 + 100) << "bounded by the window set, not the 500 ms learnt";
  for (int32_t bad : {-1, 60001})
    EXPECT_EQ(errorOf([&] { c->setNextExchangeOptions({{}, {}, bad}); }), errc::InvalidArgument) << bad;
}

// A command that must not go out behind an answer still on its way (a
// collection pointer's save after "no record left") is not written when a
// frame of the terminal came since the command before: the record behind
// a "no record left" that was a copy, say. Without the option, or with no
// such frame, it goes out. Each report carries its own number.
TEST_F(Exchange, ACommandHeldUnlessQuietIsNotSentBehindAFrame) {
  struct Case {
    bool unlessQuiet;
    bool frameBehind;  // the record right behind the "no record left" taken
    bool written;
  };
  for (const Case k : {Case{true, true, false}, Case{true, false, true}, Case{false, true, true}}) {
    SCOPED_TRACE(std::to_string(k.unlessQuiet) + " " + std::to_string(k.frameBehind));
    SetUp();
    fake->onWrite = [&](FakeDevice& d, const std::string& f) {
      if (d.writes.size() == 1)
        d.deliver(reply(5, 15) + (k.frameBehind ? reply(5, 0, hex("12 34 56")) : std::string()), 5);
      else if (static_cast<unsigned char>(f[2]) == 0x0C) d.deliver(reply(5, 15), 5);
    };
    c->setNextExchangeOptions({1, 100});
    c->baColetaMantendo(5);
    ASSERT_EQ(c->getFuncaoRelogio(5), MensagemNaoTemDados);
    const uint64_t before = c->lastExchange().number;
    c->setNextExchangeOptions({1, 100, {}, k.unlessQuiet});
    c->baSalvaPonteiroColeta(5);
    const ExchangeReport r = c->lastExchange();
    EXPECT_EQ(r.number, before + 1);
    EXPECT_EQ(fake->writes.size(), k.written ? 2u : 1u);
    EXPECT_EQ(r.end, k.written ? ExchangeReport::End::Reply : ExchangeReport::End::NotSent);
    EXPECT_EQ(r.lateFrames, k.frameBehind ? 1 : 0);
    c->setNextExchangeOptions({1, 100, {}, k.unlessQuiet});
    c->baSalvaPonteiroColeta(5);
    EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::Reply) << "the next one, the line quiet, goes out";
  }
}

// The same wait alone: after "no record left", until the terminal's own
// answer would have begun, and a frame under way then let finish; what
// came is counted (and counted again in the next command's report), and
// nothing is written.
TEST_F(Exchange, AwaitingQuietCountsWhatCameBehindNoRecordLeftAndSendsNothing) {
  const std::string record = reply(5, 0, hex("12 34 56"));
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> behind;  // ms after the read's write, bytes
    int32_t frames;
  };
  const Case cases[] = {
      {"nothing behind", {}, 0},
      {"a record behind", {{8, record}}, 1},
      {"a record under way as the wait ends", {{8, record.substr(0, 3)}, {60, record.substr(3)}}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    alwaysReply(reply(5, 15), 3);
    for (int i = 0; i < 3; ++i) c->baColetaMantendo(5);  // a bound learnt
    fake->onWrite = [&](FakeDevice& d, const std::string&) {
      d.deliver(reply(5, 15), 3);
      for (const auto& [ms, bytes] : k.behind) d.deliver(bytes, ms);
    };
    c->baColetaMantendo(5);
    ASSERT_EQ(c->getFuncaoRelogio(5), MensagemNaoTemDados);
    const std::size_t written = fake->writes.size();
    EXPECT_EQ(c->awaitQuiet(5), k.frames);
    EXPECT_EQ(fake->writes.size(), written);
    alwaysReply(reply(5, 15), 3);
    c->baSalvaPonteiroColeta(5);
    EXPECT_EQ(c->lastExchange().lateFrames + c->lastExchange().repeatsDropped, k.frames);
  }
  EXPECT_EQ(errorOf([&] { c->awaitQuiet(33); }), errc::SubscriptOutOfRange);
  c->ClosePort();
  EXPECT_EQ(errorOf([&] { c->awaitQuiet(5); }), errc::PortClosed);
}

// The line's mark for a clock stays while the line carries nothing for it
// (the other clocks' clean exchanges) and moves with anything that might be
// its traffic: a frame to it, a frame of it in another clock's exchange
// (counted for it too), bytes that make no frame, a frame of a clock the
// line never talked to, a reopen.
TEST_F(Exchange, TheLineMarkMovesWithWhatTheLineCarriesForTheClock) {
  const std::string status = reply(6, 0, std::string(13, '\x01'));
  auto askSix = [&](std::string extra) {
    // In one read with the answer: a frame of another clock alone would
    // end the attempt as failed.
    fake->onWrite = [&, extra](FakeDevice& d, const std::string&) { d.deliver(extra + status, 4); };
    c->baSolicitaStatus(6);
    EXPECT_EQ(c->chegaramDadosRelogio(6), OK);
  };
  struct Case {
    const char* what;
    std::function<void()> step;
    bool moves;
    bool countedFor5;
  };
  const Case cases[] = {
      {"another clock's clean exchange", [&] { askSix(""); }, false, false},
      {"a frame of clock 5 in another clock's exchange", [&] { askSix(reply(5, 0, hex("12 34"))); }, true, true},
      {"a command to clock 5",
       [&] {
         alwaysReply(reply(5, 15), 3);
         c->baSalvaPonteiroColeta(5);
       },
       true, false},
      {"bytes that make no frame",
       [&] {
         fake->deliver(std::string("\x55\x13\x00", 3), 1);
         EventLoop::current().runFor(std::chrono::milliseconds(10));
       },
       true, false},
      {"a frame of a clock this line never talked to",
       [&] {
         fake->deliver(reply(9, 15), 1);
         EventLoop::current().runFor(std::chrono::milliseconds(10));
       },
       true, false},
      {"the line opened again", [&] { ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1")); }, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    alwaysReply(reply(5, 15), 3);
    c->baSalvaPonteiroColeta(5);
    askSix("");  // clock 6 known to the line
    const uint64_t before = c->lineMark(5);
    EXPECT_EQ(c->lineMark(5), before) << "asking moves nothing";
    k.step();
    EXPECT_EQ(c->lineMark(5) != before, k.moves);
    EXPECT_EQ(c->awaitQuiet(5) > 0, k.countedFor5);
  }
  EXPECT_EQ(errorOf([&] { c->lineMark(33); }), errc::SubscriptOutOfRange);
}

// --- Replies that carry nothing tying them to their request -----------------

// The payload byte that names write number i (two BCD digits), and back.
std::string writeTag(std::size_t i) { return std::string(1, static_cast<char>(((i / 10) << 4) | (i % 10))); }
std::size_t tagOf(const std::string& digits) { return digits.size() == 2 ? std::stoul(digits) : 999; }

// Each command's answer must come from a frame that command wrote: the
// terminal answers write i with the tag i, late, repeated or both.
struct AttributionCase {
  const char* name;
  int lateMs;         // the answer to each write comes this long after it
  int repeatAfterMs;  // and again this long after that (0: never)
  int replyTimeoutMs;
};

TEST_F(Exchange, EveryAnswerComesFromAFrameItsOwnCommandWrote) {
  const AttributionCase cases[] = {
      {"answers later than the time-out", 260, 0, 0},
      {"answers on time, each twice", 5, 30, 0},
      {"answers late, each twice", 120, 40, 60},
  };
  std::size_t written = 0;  // every frame written, across the cases
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EventLoop::current().runFor(1s);                    // what the last case's terminal still sends
    ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1"));  // forgets what was learnt
    // The terminal reads the next frame only once it has sent the last
    // answer and its repeat.
    Clock::time_point busyUntil{};
    fake->onWrite = [&](FakeDevice& d, const std::string&) {
      const std::string r = reply(5, 0, writeTag(++written));
      const auto now = Clock::now();
      const int start = busyUntil > now ? static_cast<int>(ceil<milliseconds>(busyUntil - now).count()) : 0;
      d.deliver(r, start + k.lateMs);
      if (k.repeatAfterMs > 0) d.deliver(r, start + k.lateMs + k.repeatAfterMs);
      busyUntil = now + milliseconds(start + k.lateMs + k.repeatAfterMs);
    };
    int answered = 0, lateOrRepeated = 0;
    for (int command = 0; command < 8; ++command) {
      const std::size_t firstWrite = written + 1;
      if (k.replyTimeoutMs > 0) c->setNextExchangeOptions({{}, k.replyTimeoutMs});
      c->baSolicitaStatus(5);
      const auto r = c->lastExchange();
      lateOrRepeated += r.lateFrames + r.repeatsDropped;
      if (c->chegaramDadosRelogio(5) != OK) continue;
      ++answered;
      const std::size_t tag = tagOf(c->getDadosRelogio(5));
      EXPECT_GE(tag, firstWrite) << "command " << command << " took the answer to an earlier command's frame";
      EXPECT_LE(tag, written) << "command " << command;
    }
    EXPECT_GE(answered, 6) << "the line's latency is learnt and waited for";
    EXPECT_GT(lateOrRepeated, 0) << "what was not taken is counted";
  }
  // Learnt from the late answers: the estimate is near the 120 ms the last
  // case's terminal takes, and every reply time-out has it on top.
  const auto latency = c->lineLatency();
  EXPECT_GT(latency.smoothed, 60ms);
  EXPECT_LT(latency.smoothed, 400ms);
  EXPECT_GT(latency.samples, 0);
  EXPECT_GT(latency.replyBoundMs, 60);
}

TEST_F(Exchange, AnAnswerIsTakenOnceAndTheSameAnswerTwiceStillCounts) {
  // A terminal whose answers are byte for byte alike (a status polled twice,
  // "nothing left" after an acknowledge) is answered every time.
  alwaysReply(reply(5, 0, hex("12 34")), 3);
  for (int i = 0; i < 4; ++i) {
    c->baSolicitaStatus(5);
    ASSERT_EQ(c->chegaramDadosRelogio(5), OK) << i;
    EXPECT_EQ(c->getDadosRelogio(5), "1234");
    EXPECT_EQ(c->lastExchange().attempts, 1);
    EXPECT_EQ(c->lastExchange().repeatsDropped, 0);
  }
  // A reply whose function the command does not expect waits for one that
  // fits: a record sent late to an acknowledged command, then its acknowledge.
  fake->onWrite = [](FakeDevice& d, const std::string&) {
    d.deliver(reply(5, 0, hex("99 99")), 3);
    d.deliver(reply(5, 15), 8);
  };
  c->baSalvaPonteiroColeta(5);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
  EXPECT_EQ(c->lastExchange().lateFrames, 1);
  // With nothing after it, it is the answer, classified as it always was.
  alwaysReply(reply(5, 0, hex("99 99")), 3);
  c->baSalvaPonteiroColeta(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemDesconhecida);
}

// A terminal that sends a reply twice, the copy landing in the next request's
// wait: a status and a record share function 0, so only the copy tells a
// status from the record a deleting read removed. A copy of a reply with a
// payload that answered the other kind of request is never taken, however
// long nothing else comes; the real answer behind it is.
TEST_F(Exchange, ACopyOfAStatusIsNeverARecordNorARecordAStatus) {
  const std::string status = reply(5, 0, hex("00 00 40 00 00 26 12 26 06 58 39 01 00"));
  const std::string record = reply(5, 0, hex("12 34 56"));
  struct Case {
    const char* what;
    void (cVornDll::*first)(int32_t);
    std::string firstReply;
    void (cVornDll::*then)(int32_t);
    std::string realAfterCopy;     // the real answer, 40 ms after the copy; empty: none
    std::string want;              // digits taken; empty: no reply
    std::string strayBefore = "";  // a stray start whose frame wraps the copy (its checksum right)
  };
  const Case cases[] = {
      {"a status copy alone for a deleting read", &cVornDll::baSolicitaStatus, status, &cVornDll::baColetaEliminando,
       "", ""},
      {"a status copy, then the record", &cVornDll::baSolicitaStatus, status, &cVornDll::baColetaEliminando, record,
       "123456"},
      {"a status copy alone for a keeping read", &cVornDll::baSolicitaStatus, status, &cVornDll::baColetaMantendo, "",
       ""},
      {"a record copy alone for a status", &cVornDll::baColetaEliminando, record, &cVornDll::baSolicitaStatus, "", ""},
      {"a stray start wrapping a status copy", &cVornDll::baSolicitaStatus, status, &cVornDll::baColetaEliminando, "",
       "", hex("FE 05 00 12 E9")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    alwaysReply(k.firstReply, 3);
    (c.get()->*k.first)(5);
    ASSERT_EQ(c->chegaramDadosRelogio(5), OK);
    (void)c->getDadosRelogio(5);
    fake->onWrite = [&](FakeDevice& d, const std::string&) {
      d.deliver(k.strayBefore + k.firstReply, 3);
      if (!k.realAfterCopy.empty()) d.deliver(k.realAfterCopy, 43);
    };
    c->setNextExchangeOptions({1, 150});
    (c.get()->*k.then)(5);
    if (k.want.empty()) {
      EXPECT_NE(c->lastExchange().end, ExchangeReport::End::Reply);
      EXPECT_NE(c->chegaramDadosRelogio(5), OK) << c->getDadosRelogio(5);
    } else {
      ASSERT_EQ(c->chegaramDadosRelogio(5), OK);
      EXPECT_EQ(c->getDadosRelogio(5), k.want);
    }
    EXPECT_EQ(c->lastExchange().repeatsDropped, 1) << "the copy is counted";
  }
  // A copy of a reply to the same kind stays the terminal answering the same
  // twice, as before: a status polled twice.
  alwaysReply(status, 3);
  c->baSolicitaStatus(5);
  c->baSolicitaStatus(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  // On a line that switches direction, a late frame in a further attempt's
  // transmit guard is taken as the answer to the attempt that gave up;
  // a copy of the status (the reply before the last) is not one: the frame
  // goes again, and its record is the answer.
  c->setTipoComunicacao(1);
  c->setTempoDTR(150, 0);
  alwaysReply(reply(5, 0, hex("65 43 21")), 3);
  c->baColetaMantendo(5);
  ASSERT_EQ(c->getDadosRelogio(5), "654321");
  fake->onWrite = [&](FakeDevice& d, const std::string&) {
    if (d.writes.size() == 1) d.deliver(status, 90);  // after the first attempt gave up, in the guard
    else d.deliver(record, 5);
  };
  fake->writes.clear();
  c->setNextExchangeOptions({3, 50});
  c->baColetaMantendo(5);
  EXPECT_EQ(fake->writes.size(), 2u);
  ASSERT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getDadosRelogio(5), "123456");
  EXPECT_EQ(c->lastExchange().repeatsDropped, 1);
}

// Once a terminal has answered twice, a copy of its last reply is held for
// a while in case the real answer follows (acknowledges are alike). A held
// copy that nothing followed was the answer: it is no new sign of trouble,
// so a run of commands does not keep the line in doubt for ever, each
// acknowledge waiting out the late window.
TEST_F(Exchange, AHeldCopyThatWasTheAnswerRenewsNoDoubt) {
  const std::string ack = reply(5, 15);
  constexpr int32_t HoldMs = 400;
  auto command = [&] {
    c->setNextExchangeOptions({1, 1000, HoldMs});
    c->baSalvaPonteiroColeta(5);
    EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
    return duration_cast<milliseconds>(c->lastExchange().elapsed).count();
  };
  alwaysReply(ack, 5);
  command();
  // The acknowledge sent twice, the copy early in the next command's wait.
  fake->onWrite = [&](FakeDevice& d, const std::string&) {
    d.deliver(ack, 1);
    d.deliver(ack, 30);
  };
  command();
  ASSERT_EQ(c->lastExchange().repeatsDropped, 1);
  alwaysReply(ack, 5);
  EXPECT_GE(command(), HoldMs) << "a copy is held while the line is in doubt";
  // The doubt lasts half a minute from the last copy that was one.
  const auto until = Clock::now() + seconds(32);
  while (Clock::now() < until) command();
  EXPECT_LT(command(), HoldMs / 2) << "an acknowledge at its time is taken at once again";
  EXPECT_EQ(c->lastExchange().repeatsDropped, 0);
}

TEST_F(Exchange, AFrameInAGuardWaitEndsNoAttemptBeforeItsReplyHadItsWait) {
  // Type 1: another terminal's frame completes during the receive guard; this
  // attempt's own reply comes after the guard and is taken; one frame only.
  c->setTipoComunicacao(1);
  c->setTempoDTR(0, 40);
  fake->onWrite = [](FakeDevice& d, const std::string&) {
    d.deliver(reply(6, 0, hex("66")), 5);
    d.deliver(reply(5, 0, writeTag(d.writes.size())), 60);
  };
  for (std::size_t command = 1; command <= 3; ++command) {
    c->baColetaMantendo(5);
    ASSERT_EQ(c->chegaramDadosRelogio(5), OK);
    EXPECT_EQ(tagOf(c->getDadosRelogio(5)), command) << "each command has its own frame's reply";
  }
  EXPECT_EQ(fake->writes.size(), 3u);
}

TEST_F(Exchange, ABrokenReplyToADeletingCollectionLeavesItAwaiting) {
  fake->onWrite = [](FakeDevice& d, const std::string&) { d.deliver(hex("FE 05 00 01 77 00 F0"), 5); };
  c->setNextExchangeOptions({{}, 50});
  c->baColetaEliminando(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::InvalidReply);
  EXPECT_EQ(fake->writes.size(), 1u);
}

// --- On a pseudo-terminal -------------------------------------------------------

milliseconds cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return duration_cast<milliseconds>(seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                                     microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec));
}

// Resident size now, not the peak: the fixture's own copies of a flood come
// and go.
long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string garbageOf(std::size_t n) {
  std::string g(n, '\0');
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<char>((i * 131) % 251);
  return g;
}

TEST(ExchangePty, AFloodAtFullSpeedKeepsMemoryFlatAndEveryAttemptBounded) {
  // Per frame: megabytes of garbage as fast as the pseudo-terminal takes them.
  const std::string garbage = garbageOf(64 << 10);
  test::ScriptedTerminal terminal([&](const std::string&) -> std::vector<test::Piece> {
    return {{0, garbage, 256}};
  });  // 16 MiB
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  const long before = residentKiB();
  auto started = Clock::now();
  c.baColetaMantendo(5);
  auto took = Clock::now() - started;
  EXPECT_EQ(c.chegaramDadosRelogio(5), Erro);
  // Each attempt: the time-out, stopped by the first bytes, then at most the
  // wire time of the largest frame (272 ms at 9600 baud 8N1).
  EXPECT_LT(took, 3 * 600ms + 2s) << "a flood must not keep an attempt from ending";
#ifndef __SANITIZE_ADDRESS__  // whose quarantine keeps freed blocks resident
  EXPECT_LT(residentKiB() - before, 8 * 1024) << "a flood must not grow memory";
#else
  (void)before;
#endif
}

TEST(ExchangePty, AReplyBehindAFloodGetsThrough) {
  const std::string garbage = garbageOf(256 << 10);
  test::ScriptedTerminal terminal([&](const std::string&) -> std::vector<test::Piece> {
    return {{0, garbage}, {0, reply(5, 0, hex("12 34"))}};
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  c.baColetaMantendo(5);
  EXPECT_EQ(c.chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c.getDadosRelogio(5), "1234");
}

TEST(ExchangePty, UnpluggedMidReplyRaisesFromThatCommand) {
  const std::string whole = reply(5, 0, hex("12 34 56 78"));
  test::ScriptedTerminal terminal([&](const std::string&) -> std::vector<test::Piece> {
    return {{1, whole.substr(0, 5)}};  // half a reply, then the adapter goes
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  std::thread unplug([&] {
    auto limit = Clock::now() + 5s;
    while (terminal.frames().empty() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(40ms);
    terminal.unplug();
  });
  int32_t error = errorOf([&] { c.baColetaMantendo(5); });
  unplug.join();
  EXPECT_EQ(error, errc::LineLost);
  EXPECT_EQ(terminal.frames().size(), 1u) << "the remaining attempts are skipped";
  EXPECT_EQ(c.chegaramDadosRelogio(5), Aguardando) << "the table is left as it was";
  EXPECT_EQ(c.lastExchange().end, ExchangeReport::End::LineLost);
  EXPECT_FALSE(c.PortOpen());
}

TEST(ExchangePty, TwoThreadsOnOneInstanceNeverHang) {
  test::ScriptedTerminal terminal([](const std::string& q) -> std::vector<test::Piece> {
    return {{50, reply(static_cast<unsigned char>(q[1]) % 16, 15)}};
  });
  auto c = std::make_unique<cVornDll>();
  ASSERT_TRUE(c->InitComPort(terminal.path(), 9600, "N", 8, "1"));
  std::atomic<int> wrongThread{0};
  std::thread other([&] {
    for (int i = 0; i < 20; ++i)
      if (errorOf([&] { c->baIniciaBackUp(3); }) == errc::WrongThread) ++wrongThread;
  });
  for (int i = 0; i < 5; ++i) c->baIniciaBackUp(3);
  other.join();
  EXPECT_EQ(wrongThread.load(), 20);
  EXPECT_EQ(c->getFuncaoRelogio(3), MensagemOK);
  EXPECT_EQ(terminal.frames().size(), 5u) << "only the owner's commands reached the line";
}

TEST(ExchangePty, ASilentLineUsesNoCpuWhileWaiting) {
  test::ScriptedTerminal terminal([](const std::string&) -> std::vector<test::Piece> { return {}; });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  auto before = cpu();
  c.setNextExchangeOptions({1, 1500});
  c.baSolicitaStatus(1);
  EXPECT_EQ(c.chegaramDadosRelogio(1), Erro);
  EXPECT_LT(cpu() - before, 150ms) << "1.5 s of waiting must cost next to nothing";
}

}  // namespace
}  // namespace vorn
