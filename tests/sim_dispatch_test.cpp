// What the simulated terminal takes a request for: the command table row of
// its code and length byte. Every row is carried out or declared not
// simulated when the simulator is built; these are the requests no row
// matches and the rows the terminal has no handler for.

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"
#include "terminal.hpp"

namespace vorn {
namespace {

using test::hex;

struct Case {
  const char* name;
  int code;
  const char* payload;  // hex text
  int function;         // of the reply
  const char* row;      // the row the request was taken as; "" none
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SimDispatch : public testing::TestWithParam<Case> {};

TEST_P(SimDispatch, TheRowOfCodeAndLengthByteDecides) {
  const Case& c = GetParam();
  vornsim::Terminal t(1);
  t.fill(2);
  const vornsim::Reply r = t.handle({1, c.code, hex(c.payload)});
  EXPECT_EQ(r.function, c.function);
  EXPECT_EQ(r.row ? std::string(r.row->method) : "", c.row);
  EXPECT_FALSE(r.notSimulated);
}

// Reply functions: 0x00 data, 0x0E refused, 0x0F acknowledged.
const Case cases[] = {
    {"Status", 0x1F, "", 0x00, "baSolicitaStatus"},
    {"StatusWithAPayloadIsRefused", 0x1F, "00", 0x0E, ""},
    {"CollectionWithAPayloadIsRefused", 0x0E, "00", 0x0E, ""},
    {"CollectionKeeping", 0x0E, "", 0x00, "rtColetaMantendo"},
    {"ClearByLengthOnline", 0x02, "", 0x0F, "rtLimpaListaControle"},
    {"ClearByLengthProgrammed", 0x02, "03", 0x0F, "baLimpaProgramacao"},
    {"ClearOfNoRowLength", 0x02, "03 00", 0x0E, ""},
    {"ActuationOnline", 0x07, "01", 0x0F, "rtTipoAcionamento"},
    {"ActuationProgrammed", 0x07, "02 08 30", 0x0F, "baProgramaAcionamento"},
    {"VariableLengthRelease", 0x12, "02 12 34 56", 0x0F, "rtEnviaLiberacao"},
    {"VariableLengthCheckedByItsHandler", 0x12, "02 12 34", 0x0E, "rtEnviaLiberacao"},
    {"CodeOfNoRow", 0x03, "", 0x0E, ""},
};

INSTANTIATE_TEST_SUITE_P(Requests, SimDispatch, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(SimDispatch, ARowWithNoHandlerIsAcknowledgedAsNotSimulatedAndChangesNothing) {
  // A row as a new command would add it, before the simulator knows it.
  constexpr commands::Command added{"rtMostraVersao", 0x25, 1, commands::Kind::Acknowledged, 3, 200, "ii", {}};
  vornsim::Terminal t(4);
  t.fill(1);
  const auto before = t.json();
  const vornsim::Reply r = t.carry(added, hex("0A"));
  EXPECT_EQ(r.function, wire::Acknowledged);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_TRUE(r.notSimulated);
  EXPECT_EQ(r.row, &added);
  EXPECT_EQ(t.json(), before);
}

}  // namespace
}  // namespace vorn
