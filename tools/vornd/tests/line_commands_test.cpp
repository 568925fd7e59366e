// Commands queued on a line: what is refused before anything is queued, and
// how a queue that cannot send ends what it holds.

#include <gtest/gtest.h>

#include <chrono>

#include "line_commands.hpp"

namespace vornd {
namespace {

using nlohmann::json;

TEST(LineCommands, ARequestIsCheckedAsTheLibraryChecksIt) {
  struct Case {
    const char* name;
    CommandRequest request;
    const char* refusal;  // nullptr: accepted; else a part of the message
    int32_t number;       // the library's error number, 0 for our own refusals
  };
  const std::string card(16, '1');
  const Case cases[] = {
      {"a card with its password", {"rtInsereCartao", {{"Cartao", card}, {"Senha", "123456"}}, 1}, nullptr, 0},
      {"a release without options", {"rtEnviaLiberacao", {{"TipoLiberacao", 1}}, 1}, nullptr, 0},
      {"a status request", {"baSolicitaStatus", json::object(), 3}, nullptr, 0},
      {"holidays given with the command",
       {"baAtualizaFeriados", {{"Feriados", {{{"Dia", 1}, {"Mes", 1}}}}}, 1},
       nullptr,
       0},
      {"a card of 15 digits", {"rtInsereCartao", {{"Cartao", card.substr(1)}, {"Senha", "123456"}}, 1}, "Cartao", 5},
      {"a password with a letter", {"rtInsereCartao", {{"Cartao", card}, {"Senha", "12345a"}}, 1}, "Senha", 5},
      {"a beep out of a byte", {"rtEnviaSinalSonoro", {{"SinalSonoro", 256}}, 1}, "", 5},
      {"a date that is none", {"rtAtualizaData", {{"Data", "not a date"}}, 1}, "", 13},
      {"a terminal past 32", {"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 33}, "terminal", 0},
      {"no such method", {"rtAbreTudo", json::object(), 1}, "no such command", 0},
      {"a collection", {"baColetaEliminando", json::object(), 1}, "collector", 0},
      {"the pointer", {"baRestauraPonteiroColeta", json::object(), 1}, "collector", 0},
      {"a password missing", {"rtInsereCartao", {{"Cartao", card}}, 1}, "Senha: missing", 0},
      {"a number as text", {"rtEnviaSinalSonoro", {{"SinalSonoro", "1"}}, 1}, "SinalSonoro: an integer", 0},
      {"a text as number", {"rtEnviaMsg", {{"msgDisplay", 12}}, 1}, "msgDisplay: a text", 0},
      {"a misspelt argument",
       {"rtEnviaSinalSonoro", {{"SinalSonoro", 1}, {"Sinal", 2}}, 1},
       "takes no argument Sinal",
       0},
      {"the clock in args", {"rtEnviaSinalSonoro", {{"SinalSonoro", 1}, {"Relogio", 2}}, 1}, "Relogio", 0},
      {"an empty holiday list", {"baAtualizaFeriados", {{"Feriados", json::array()}}, 1}, nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.refusal) {
      EXPECT_NO_THROW(checkCommand(k.request));
      continue;
    }
    try {
      checkCommand(k.request);
      ADD_FAILURE() << "accepted";
    } catch (const CommandRefused& e) {
      EXPECT_NE(std::string(e.what()).find(k.refusal), std::string::npos) << e.what();
      EXPECT_EQ(e.number, k.number) << e.what();
    }
  }
  // 32 holidays: the library's own limit (31) refuses the 32nd.
  json many = json::array();
  for (int i = 0; i < 32; ++i) many.push_back({{"Dia", 1 + i % 28}, {"Mes", 1 + i / 28}});
  try {
    checkCommand({"baAtualizaFeriados", {{"Feriados", many}}, 1});
    ADD_FAILURE() << "32 holidays accepted";
  } catch (const CommandRefused& e) {
    EXPECT_EQ(e.number, 9) << e.what();
  }
}

TEST(LineCommands, PasswordsAreRedacted) {
  const json args{{"Cartao", std::string(16, '1')}, {"Senha", "654321"}};
  const json r = redactedArgs("rtInsereCartao", args);
  EXPECT_EQ(r["Senha"], "***");
  EXPECT_EQ(r["Cartao"], args["Cartao"]);
  EXPECT_EQ(redactedArgs("rtEnviaLiberacao", {{"TipoLiberacao", 2}, {"Senha", "111111"}})["Senha"], "***");
  EXPECT_EQ(r.dump().find("654321"), std::string::npos);
}

TEST(LineCommands, AQueueThatCannotSendEndsItsCommandsFailed) {
  const CommandRequest beep{"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 2};
  CommandQueue q("north");
  auto queued = q.submit(beep);
  EXPECT_TRUE(q.pending());
  q.setDown("line north is down: no such device");
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto o = queued.get();
  EXPECT_EQ(o.result, "failed");
  EXPECT_NE(o.message.find("no such device"), std::string::npos);
  EXPECT_FALSE(q.pending());
  // While down, at once; up again, queued.
  EXPECT_EQ(q.submit(beep).get().result, "failed");
  q.setDown("");
  auto later = q.submit(beep);
  EXPECT_TRUE(q.pending());
  q.close("line north stopped");
  o = later.get();
  EXPECT_EQ(o.result, "failed");
  EXPECT_NE(o.message.find("stopped"), std::string::npos);
  EXPECT_EQ(q.submit(beep).get().result, "failed");
  // A bad request is refused before it is queued, whatever the line does.
  EXPECT_THROW(q.submit({"rtEnviaSinalSonoro", {{"SinalSonoro", "x"}}, 2}), CommandRefused);
}

}  // namespace
}  // namespace vornd
