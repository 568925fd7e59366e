// Replies into the clock table: the table's one writer with literal outcomes,
// and received bytes, as the device delivers them during a command.

#include <gtest/gtest.h>

#include <ostream>

#include "commands/command_table.hpp"
#include "component/clock_table.hpp"
#include "protocol/reply_kind.hpp"
#include "support/component_fixture.hpp"
#include "support/error_of.hpp"

namespace vorn {
namespace {

using link::Outcome;
using protocol::ReplyKind;
using test::FakeDevice;
using test::hex;
using test::reply;
namespace outcome = link::outcome;

int errorOf(const std::function<void()>& f) { return test::errorOf<RuntimeError>(f); }

// --- What reply a command expects ------------------------------------------------

TEST(ReplyKinds, WhichFunctionsAnswerWhichKind) {
  // This list is the whole expectation: a pair of kind and function that is not in it has to
  // classify as MensagemDesconhecida. The same function byte can mean different things by kind, as
  // 0x0F does for a collection and for an acknowledged command.
  struct Answer {
    ReplyKind kind;
    int function;
    FuncaoRelogio classified;
  };
  // Every function a kind is answered with; every other byte, under every
  // kind, is an unknown reply.
  const Answer answers[] = {
      {ReplyKind::Status, 0x00, MensagemStatus},          {ReplyKind::Collection, 0x00, MensagemTemDados},
      {ReplyKind::Collection, 0x0F, MensagemNaoTemDados}, {ReplyKind::Acknowledged, 0x0E, MensagemErro},
      {ReplyKind::Acknowledged, 0x0F, MensagemOK},
  };
  for (ReplyKind kind : {ReplyKind::Status, ReplyKind::Collection, ReplyKind::Acknowledged}) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int function = 0; function <= 0xFF; ++function) {
      FuncaoRelogio expected = MensagemDesconhecida;
      for (const auto& a : answers)
        if (a.kind == kind && a.function == function) expected = a.classified;
      const auto byte = static_cast<uint8_t>(function);
      EXPECT_EQ(protocol::classifyReply(byte, kind), expected)
          << "kind " << static_cast<int>(kind) << ", function " << function;
      // The two functions must agree: a function is expected exactly when it classifies as
      // something other than unknown.
      EXPECT_EQ(protocol::expectsFunction(kind, byte), expected != MensagemDesconhecida)
          << "kind " << static_cast<int>(kind) << ", function " << function;
    }
  }
}

TEST(ReplyKinds, EveryRowsExchangeKind) {
  struct Pair {
    ReplyKind kind;
    bool deleting;
    ExchangeKind exchange;
  };
  // Deleting is paired only with Collection, the one kind where it selects a different exchange.
  const Pair pairs[] = {
      {ReplyKind::Status, false, ExchangeKind::Status},
      {ReplyKind::Collection, false, ExchangeKind::Collection},
      {ReplyKind::Collection, true, ExchangeKind::DeletingCollection},
      {ReplyKind::Acknowledged, false, ExchangeKind::Command},
  };
  for (const auto& p : pairs)
    EXPECT_EQ(protocol::exchangeKindOf(p.kind, p.deleting), p.exchange)
        << "kind " << static_cast<int>(p.kind) << (p.deleting ? ", deleting" : "");
  // Each row by what the protocol says of its command: the status request,
  // the collections that keep or remove the record, and every other command,
  // which is acknowledged.
  for (const auto& row : commands::table) {
    // The expectation comes from the method's name, not from the row's kind, so a row entered with
    // the wrong kind or deleting flag fails here. A new collection method whose name lacks one of
    // these endings would be expected to be a plain command.
    const ExchangeKind expected = row.method == "baSolicitaStatus"           ? ExchangeKind::Status
                                  : row.method.ends_with("ColetaMantendo")   ? ExchangeKind::Collection
                                  : row.method.ends_with("ColetaEliminando") ? ExchangeKind::DeletingCollection
                                                                             : ExchangeKind::Command;
    EXPECT_EQ(protocol::exchangeKindOf(row.kind, row.deleting()), expected) << row.method;
  }
}

// --- The clock table's writer --------------------------------------------------

TEST(ClockTableWriter, OutcomesByKind) {
  // A valid reply counts as arrived whatever its function is: function 15 to a status request
  // still gives OK, with only the classification left unknown. Just the invalid reply and the
  // time-out change the arrival state to something else.
  struct Case {
    const char* name;
    ReplyKind kind;
    Outcome outcome;
    int16_t arrived;
    int32_t function;
    const char* data;
  };
  // Stored data is the payload's nibbles as text, each '0' plus its value, so 3A ends up as "3:".
  const std::string payload = hex("12 3A");
  const Case cases[] = {
      {"status, function 0", ReplyKind::Status, outcome::Reply{0, payload}, OK, MensagemStatus, "123:"},
      {"status, function 15", ReplyKind::Status, outcome::Reply{15, {}}, OK, MensagemDesconhecida, ""},
      {"collection, record", ReplyKind::Collection, outcome::Reply{0, payload}, OK, MensagemTemDados, "123:"},
      {"collection, none left", ReplyKind::Collection, outcome::Reply{15, {}}, OK, MensagemNaoTemDados, ""},
      {"collection, function 14", ReplyKind::Collection, outcome::Reply{14, {}}, OK, MensagemDesconhecida, ""},
      {"command, acknowledged", ReplyKind::Acknowledged, outcome::Reply{15, {}}, OK, MensagemOK, ""},
      {"command, refused", ReplyKind::Acknowledged, outcome::Reply{14, {}}, OK, MensagemErro, ""},
      {"command, function 0", ReplyKind::Acknowledged, outcome::Reply{0, payload}, OK, MensagemDesconhecida, "123:"},
      // The last valid reply's classification stays; its data goes.
      {"invalid reply", ReplyKind::Collection, outcome::Invalid{}, Aguardando, MensagemOK, ""},
      // Classification and data of the last valid reply stay.
      {"time-out", ReplyKind::Collection, outcome::TimedOut{}, Erro, MensagemOK, "99"},
  };
  for (const auto& c : cases) {
    ClockTable t;
    // The entry starts with values that differ from a new one, so a field that was kept can be
    // told from one that was cleared. An invalid reply must empty "99", and a time-out must leave
    // it.
    t.at(5) = {MensagemOK, "99", OK};
    t.record(5, c.kind, c.outcome);
    EXPECT_EQ(t.at(5).answer, c.arrived) << c.name;
    EXPECT_EQ(t.at(5).function, c.function) << c.name;
    EXPECT_EQ(t.at(5).data, c.data) << c.name;
    // Clock 4 was never written, so it must still hold the state of a new entry.
    EXPECT_EQ(t.at(4).answer, Aguardando) << c.name << ": only that clock's entry";
  }
}

TEST(ClockTableWriter, AddressesWithoutAnEntryRecordNothing) {
  ClockTable t;
  // A time-out is the telling outcome here, since it would leave Erro in an entry it reached,
  // while untouched entries stay at Aguardando. 33 is the first address past the table, and 159 is
  // the highest that a frame can carry.
  for (int32_t clock : {33, 99, 159, -1}) t.record(clock, ReplyKind::Collection, outcome::TimedOut{});
  for (int32_t n = 0; n < ClockCount; ++n) EXPECT_EQ(t.at(n).answer, Aguardando);
}

// --- Queries -------------------------------------------------------------------

class Reception : public test::ComponentTest {};

// A new entry already reports MensagemStatus as its function, so that value alone does not show
// that a status reply came in; chegaramDadosRelogio has to be asked. Clocks 0 to 32 have entries,
// and numbers outside them raise error 9 in all three queries.
TEST_F(Reception, NewInstanceAndOutOfRangeQueries) {
  for (int n = 0; n <= 32; ++n) {
    EXPECT_EQ(c->chegaramDadosRelogio(n), Aguardando);
    EXPECT_EQ(c->getFuncaoRelogio(n), MensagemStatus);
    EXPECT_EQ(c->getDadosRelogio(n), "");
  }
  for (int n : {33, -1, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(errorOf([&] { c->chegaramDadosRelogio(n); }), 9);
    EXPECT_EQ(errorOf([&] { c->getDadosRelogio(n); }), 9);
    EXPECT_EQ(errorOf([&] { c->getFuncaoRelogio(n); }), 9);
  }
}

// The order of the calls is what is tested. The first round of queries sees OK and uses it up; the
// second finds Aguardando, yet the function and the data can still be read. A caller that polls
// thus sees one reply once, without losing its contents.
TEST_F(Reception, ReadingAReplyAcknowledgesIt) {
  alwaysReply(hex("FE 05 00 04 12 34 56 78 09 F0"));
  c->baColetaMantendo(5);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemTemDados);
  EXPECT_EQ(c->getDadosRelogio(5), "12345678");
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemTemDados);
  EXPECT_EQ(c->getDadosRelogio(5), "12345678");
  EXPECT_EQ(c->chegaramDadosRelogio(4), Aguardando) << "only the replying clock's entry is written";
}

// --- What the terminal sends, and what the command makes of it -------------------

struct Piece {
  // Delay in milliseconds handed to the fake device together with the bytes.
  int delayMs;
  const char* hex;
};
// One exchange as a script: what the terminal delivers after each write, then what the component
// must show. An empty list of later pieces means that a second attempt would meet silence.
struct ReceptionCase {
  const char* name;
  std::vector<Piece> first;   // sent after the first write
  std::vector<Piece> others;  // sent after each later write
  int32_t clock;
  // Writes expected in all, which is the number of attempts: 1 when the first reply is taken, 3
  // when each one is invalid.
  std::size_t writes;
  int16_t arrived;
  const char* data;
};

// Named by its name: the default printer would read the padding bytes.
void PrintTo(const ReceptionCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through WithParamInterface because ComponentTest already supplies the
// gtest base class.
class ReceptionTable : public test::ComponentTest, public ::testing::WithParamInterface<ReceptionCase> {};

TEST_P(ReceptionTable, Outcome) {
  const auto& p = GetParam();
  // The choice between the two scripts relies on the fake having recorded the current write before
  // it calls this handler, so the size is 1 during the first attempt. Capturing p by reference is
  // fine, as the parameter outlives the test body.
  fake->onWrite = [&p](FakeDevice& d, const std::string&) {
    for (const auto& piece : d.writes.size() == 1 ? p.first : p.others) d.deliver(hex(piece.hex), piece.delayMs);
  };
  c->baColetaMantendo(p.clock);
  // The count is checked along with the result, since a reply wrongly rejected at first and then
  // accepted on a retry would otherwise look the same.
  EXPECT_EQ(fake->writes.size(), p.writes);
  EXPECT_EQ(c->chegaramDadosRelogio(p.clock), p.arrived);
  EXPECT_EQ(c->getDadosRelogio(p.clock), p.data);
}

const std::string R5 = "FE 05 00 04 12 34 56 78 09 F0";

// The checksum is the XOR of address, function, length and payload, masked to 7 bits. In "unmasked
// checksum", 05 ^ 00 ^ 01 ^ FF is FB, so the frame would need 7B and is refused on all three
// attempts. In "F0 in the payload" the sum E5 is sent as 65, and the payload F0 12 reads "?012".
// Another clock's frame costs an attempt when it comes alone, but not when our reply follows in
// the same piece. In "cut off, then whole" the length byte 12 announces 18 payload bytes, of which
// one arrives.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReceptionTable,
    ::testing::Values(
        ReceptionCase{"in two pieces", {{5, "FE 05 00 04 12 34"}, {20, "56 78 09 F0"}}, {}, 5, 1, OK, "12345678"},
        ReceptionCase{"length zero", {{5, "FE 05 0F 00 0A F0"}}, {}, 5, 1, OK, ""},
        // A byte F0 inside the payload is a payload byte, not the end of an invalid reply.
        ReceptionCase{"F0 in the payload", {{5, "FE 05 00 02 F0"}, {20, "12 65 F0"}}, {}, 5, 1, OK, "?012"},
        ReceptionCase{"garbage first",
                      {{5,
                        "00 13 F0 77 "
                        "FE 05 00 04 12 34 56 78 09 F0"}},
                      {},
                      5,
                      1,
                      OK,
                      "12345678"},
        ReceptionCase{"stray FE first", {{5, "FE FE 05 00 04 12 34 56 78 09 F0"}}, {}, 5, 1, OK, "12345678"},
        ReceptionCase{
            "stray FE in its own piece", {{5, "FE"}, {20, "FE 05 00 04 12 34 56 78 09 F0"}}, {}, 5, 1, OK, "12345678"},
        // A candidate declaring 0xF0 bytes never gets to hide the real reply behind it.
        ReceptionCase{"bogus length first",
                      {{5,
                        "FE 05 00 F0 "
                        "FE 05 00 04 12 34 56 78 09 F0"}},
                      {},
                      5,
                      1,
                      OK,
                      "12345678"},
        ReceptionCase{"address 1A is clock 1", {{5, "FE 1A 0F 00 15 F0"}}, {}, 1, 1, OK, ""},
        // Three attempts: another clock's frame ends the attempt as an invalid reply.
        ReceptionCase{
            "another address, then the reply", {{5, "FE 06 0F 00 09 F0"}}, {{5, "FE 05 0F 00 0A F0"}}, 5, 2, OK, ""},
        ReceptionCase{
            "another address every time", {{5, "FE 06 0F 00 09 F0"}}, {{5, "FE 06 0F 00 09 F0"}}, 5, 3, Aguardando, ""},
        ReceptionCase{
            "bad checksum every time", {{5, "FE 05 0F 00 0B F0"}}, {{5, "FE 05 0F 00 0B F0"}}, 5, 3, Aguardando, ""},
        ReceptionCase{
            "unmasked checksum", {{5, "FE 05 00 01 FF FB F0"}}, {{5, "FE 05 00 01 FF FB F0"}}, 5, 3, Aguardando, ""},
        ReceptionCase{
            "another address before ours in one piece", {{5, "FE 06 0F 00 09 F0 FE 05 0F 00 0A F0"}}, {}, 5, 1, OK, ""},
        ReceptionCase{"two replies in one piece: the first",
                      {{5, "FE 05 00 01 11 15 F0 FE 05 00 01 22 26 F0"}},
                      {},
                      5,
                      1,
                      OK,
                      "11"},
        // A reply cut off on the first attempt, and the next attempt's reply.
        ReceptionCase{"cut off, then whole",
                      {{5, "FE 05 00 12 34"}},
                      {{5, "FE 05 00 04 12 34 56 78 09 F0"}},
                      5,
                      2,
                      OK,
                      "12345678"}),
    [](const auto& p) {
      // Test names in gtest may hold only letters, digits and underscores, so "length zero"
      // becomes "length_zero". Names must also be unique within the suite, so two cases may not
      // differ only in punctuation or spaces.
      std::string n = p.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace vorn
