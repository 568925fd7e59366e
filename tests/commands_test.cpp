// Every command method: its frame, kind, time-out and attempts, its errors,
// the holiday list, and the whole set against a scripted terminal.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <type_traits>

#include "commands/command_table.hpp"
#include "commands/frames.hpp"
#include "protocol/datetime.hpp"
#include "protocol/reply_kind.hpp"
#include "support/component_fixture.hpp"
#include "support/error_of.hpp"
#include "support/scripted_terminal.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using test::hex;
using test::reply;
using test::toHex;

// Checks the command methods of cVornDll by calling each with sample arguments and comparing the
// bytes it writes with a frame written out in full. One list of calls feeds four tests: the match
// with the command table, a fake device that answers, the same device silent, and a scripted
// pseudo-terminal that returns real replies. The expected code, kind, attempts and time-out come
// from the table row found by the method's name, so a change to a row shows up here. Further tests
// cover refused arguments, dates, display text, the holiday list and the reply time-out that card
// commands leave behind.
local_seconds at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

constexpr int32_t Unchanged = 400;  // the reply time-out a card command leaves in force

// A test row: one call of a command method, with the frame it must send. Its
// kind, attempts and time-out are those of the method's row in the command
// table.
struct Method {
  // Serves as the key for finding the table row as well as the label printed on a failure, so it
  // has to be spelt as the table spells it.
  const char* name;
  std::function<void(cVornDll&)> call;
  // Hex text of the whole frame: FE, address, code, payload length, payload, check byte, F0. The
  // check byte is the XOR of the bytes from the address to the end of the payload with the top bit
  // cleared. For rtRetiraCartao below the XOR comes to E0, so 60 is sent; for rtLimpaListaControle
  // 05, 02 and 00 give 07.
  const char* frame;
  // Dereferences the result of the lookup at once, so a name has to exist in the command table
  // before a row here may use it.
  const commands::Command& tableRow() const { return *commands::find(name); }
};

// One call of every command method, with the frame it must send, in the
// order of the command table.
const std::vector<Method>& methods() {
  // Built at the first call and then shared, so the tests can hold references into it. Argument
  // order is not always payload order: the final 0 given to baAlteraJornada is sent straight after
  // the code 02, ahead of the other days. Arguments left out of rtEnviaLiberacao take no bytes at
  // all, which is why its length is 02.
  static const std::vector<Method> all = {
      {"rtInsereCartao", [](cVornDll& v) { v.rtInsereCartao(1, "1234567890123456", "123456"); },
       "FE 01 00 0B 12 34 56 78 90 12 34 56 12 34 56 12 F0"},
      {"rtRetiraCartao", [](cVornDll& v) { v.rtRetiraCartao(1, "1234567890123456"); },
       "FE 01 01 08 12 34 56 78 90 12 34 56 60 F0"},
      {"rtLimpaListaControle", [](cVornDll& v) { v.rtLimpaListaControle(5); }, "FE 05 02 00 07 F0"},
      {"rtAtualizaData", [](cVornDll& v) { v.rtAtualizaData(1, DataHora{at(2008, 2, 29, 17, 5, 9)}); },
       "FE 01 05 07 29 02 08 60 17 05 09 5B F0"},
      {"rtTipoAcionamento", [](cVornDll& v) { v.rtTipoAcionamento(1, CatracaDeEntrada); }, "FE 01 07 01 08 0F F0"},
      {"rtColetaMantendo", [](cVornDll& v) { v.rtColetaMantendo(10); }, "FE 10 0E 00 1E F0"},
      {"rtColetaEliminando", [](cVornDll& v) { v.rtColetaEliminando(32); }, "FE 32 0F 00 3D F0"},
      {"rtEnviaMsg", [](cVornDll& v) { v.rtEnviaMsg(1, "BOM DIA"); },
       "FE 01 11 10 42 4F 4D 20 44 49 41 20 20 20 20 20 20 20 20 20 0C F0"},
      {"rtEnviaLiberacao",
       [](cVornDll& v) { v.rtEnviaLiberacao(1, LiberaAcesso, std::nullopt, std::nullopt, LiberaSaida); },
       "FE 01 12 02 01 01 11 F0"},
      {"rtEnviaSinalSonoro", [](cVornDll& v) { v.rtEnviaSinalSonoro(2, Alarme); }, "FE 02 1C 01 03 1C F0"},
      {"rtTipoViolacao", [](cVornDll& v) { v.rtTipoViolacao(0, SonoroInterno, SonoroInternoSirene); },
       "FE 00 22 02 01 03 22 F0"},
      {"rtParametros",
       [](cVornDll& v) {
         // The digit count 16 is sent as a binary byte, 10 in hex, unlike an address, where
         // decimal 32 is sent as the packed digits 32.
         v.rtParametros(3, ConsultaListaCartao, LiberaTodosCartoes, Habilitada, Desabilitada, ListaBloqueios, 16);
       },
       "FE 03 23 08 02 00 01 00 00 01 10 00 3A F0"},
      {"rtLerTeclado", [](cVornDll& v) { v.rtLerTeclado(4, FinalizadorEnter, Senha, 6); },
       "FE 04 24 03 01 02 06 26 F0"},
      {"baInsereCartao", [](cVornDll& v) { v.baInsereCartao(1, "1234567890123456", AcessoLivre, 2, 5); },
       "FE 01 00 0B 12 34 56 78 90 12 34 56 09 20 05 4E F0"},
      {"baRetiraCartao", [](cVornDll& v) { v.baRetiraCartao(3, "0000000000123456"); },
       "FE 03 01 08 00 00 00 00 00 12 34 56 7A F0"},
      {"baLimpaProgramacao", [](cVornDll& v) { v.baLimpaProgramacao(2, Feriados); }, "FE 02 02 01 03 02 F0"},
      {"baAtualizaFeriados", [](cVornDll& v) { v.baAtualizaFeriados(1); },
       "FE 01 04 3C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 39 F0"},
      {"baAtualizaData", [](cVornDll& v) { v.baAtualizaData(1, DataHora{at(2008, 2, 29, 17, 5, 9)}); },
       "FE 01 05 07 29 02 08 60 17 05 09 5B F0"},
      {"baProgramaMsg", [](cVornDll& v) { v.baProgramaMsg(1, Funcao19, ""); },
       "FE 01 06 11 99 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 0F F0"},
      {"baProgramaAcionamento", [](cVornDll& v) { v.baProgramaAcionamento(2, CatracaBidirecionalDepSensor, "0030"); },
       "FE 02 07 03 10 00 30 26 F0"},
      {"baAlteraTurno", [](cVornDll& v) { v.baAlteraTurno(1, 3, 8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0); },
       "FE 01 08 11 03 08 00 12 00 13 00 17 30 00 00 00 00 00 00 00 00 35 F0"},
      {"baProgramaSirene",
       [](cVornDll& v) {
         v.baProgramaSirene(1, 1, 12, 0, Externo, 10, Ligado, Ligado, Ligado, Ligado, Ligado, Desligado, Desligado);
       },
       "FE 01 09 08 01 12 00 11 10 10 00 00 02 F0"},
      {"baLimpaBufferColeta", [](cVornDll& v) { v.baLimpaBufferColeta(32); }, "FE 32 0B 00 39 F0"},
      {"baSalvaPonteiroColeta", [](cVornDll& v) { v.baSalvaPonteiroColeta(1); }, "FE 01 0C 00 0D F0"},
      {"baRestauraPonteiroColeta", [](cVornDll& v) { v.baRestauraPonteiroColeta(1); }, "FE 01 0D 00 0C F0"},
      {"baColetaEliminando", [](cVornDll& v) { v.baColetaEliminando(1); }, "FE 01 0F 00 0E F0"},
      {"baColetaMantendo", [](cVornDll& v) { v.baColetaMantendo(12); }, "FE 12 0E 00 1C F0"},
      {"baAlteraJornada", [](cVornDll& v) { v.baAlteraJornada(1, 2, 1, 1, 1, 1, 1, 2, 0); },
       "FE 01 10 08 02 00 01 01 01 01 01 02 18 F0"},
      {"baInsereCodAlternativo", [](cVornDll& v) { v.baInsereCodAlternativo(1, "123456", "0000000000000001"); },
       "FE 01 13 0B 12 34 56 00 00 00 00 00 00 00 01 68 F0"},
      {"baRetiraCodAlternativo", [](cVornDll& v) { v.baRetiraCodAlternativo(7, "123456"); },
       "FE 07 14 03 12 34 56 60 F0"},
      {"baIniciaBackUp", [](cVornDll& v) { v.baIniciaBackUp(1); }, "FE 01 15 00 14 F0"},
      {"baProgramaContadorAcesso", [](cVornDll& v) { v.baProgramaContadorAcesso(1, 0, 5); }, "FE 01 16 02 00 05 10 F0"},
      {"baProgramaAmostragem", [](cVornDll& v) { v.baProgramaAmostragem(0, 5); }, "FE 00 1D 01 05 19 F0"},
      {"baProgramaHorarioVerao", [](cVornDll& v) { v.baProgramaHorarioVerao(1, 15, 10, 20, 2); },
       "FE 01 1E 04 15 10 20 02 3C F0"},
      {"baSolicitaStatus", [](cVornDll& v) { v.baSolicitaStatus(5); }, "FE 05 1F 00 1A F0"},
  };
  return all;
}

// Unpacks the address byte, one decimal digit in each half: 32 hex gives 3 * 10 + 2 = 32. The high
// half may run up to 15, so F9 hex stands for 159, the largest address that fits. Takes raw bytes,
// so a frame from the list has to go through hex() first.
int addressOf(const std::string& frame) {
  auto b = static_cast<unsigned char>(frame[1]);
  return b / 16 * 10 + b % 16;
}

// The fixture supplies the component c, its fake device and alwaysReply. GoogleTest builds a new
// fixture for each test, so no reply or time-out is carried from one test to the next.
class Commands : public test::ComponentTest {};

TEST(CommandTable, EveryRowHasItsTestRow) {
  // Stops the test when the sizes differ, because the loop indexes both lists with the same i. A
  // command added to the table therefore needs its call added at the same position in methods().
  ASSERT_EQ(methods().size(), commands::table.size());
  for (std::size_t i = 0; i < methods().size(); ++i) EXPECT_EQ(methods()[i].name, commands::table[i].method);
}

TEST_F(Commands, EveryMethodSendsItsFrameWithTheCodeKindAndTimeOutOfItsRow) {
  for (const auto& m : methods()) {
    const auto& k = m.tableRow();
    // Answers with function 15, an acknowledgement, from the address in the request itself, since
    // the rows use different addresses.
    fake->onWrite = [](test::FakeDevice& d, const std::string& q) { d.deliver(reply(addressOf(q), 15), 2); };
    // Repeated for each row because a row may change the time-out in force; rtLimpaListaControle
    // leaves 2000, for one. Address 9 is used by no row, so a report left over from this call
    // cannot pass for the row's own.
    c->rtRetiraCartao(9, "0000000000000001");  // leaves 400 ms in force
    // Drops the frame of the preparing call, so that writes[0] below belongs to the row under
    // test.
    fake->writes.clear();
    m.call(*c);
    ASSERT_EQ(fake->writes.size(), 1u) << m.name;
    const std::string& q = fake->writes[0].bytes;
    EXPECT_EQ(toHex(q), m.frame) << m.name;
    EXPECT_EQ(static_cast<unsigned char>(q[2]), k.code) << m.name;
    // Rows of variable length have no fixed number to compare; their length byte is still covered
    // by the comparison of the whole frame above.
    if (k.length != commands::VariableLength) {
      EXPECT_EQ(static_cast<unsigned char>(q[3]), k.length) << m.name;
    }
    const auto r = c->lastExchange();
    EXPECT_EQ(r.kind, protocol::exchangeKindOf(k.kind, k.deleting())) << m.name;
    EXPECT_EQ(r.clock, addressOf(hex(m.frame))) << m.name;
    // The row's interval (or the one in force), with what the line's
    // latency is learnt to be on top: nothing on a quick host, a few
    // milliseconds under valgrind; never enough to reach the next interval.
    const int32_t interval = k.timeoutMs == commands::TimeoutInForce ? Unchanged : k.timeoutMs;
    EXPECT_GE(r.replyTimeoutMs, interval) << m.name;
    // With an interval of 200 the accepted range is 200 to 349, so a command that wrongly ran with
    // 400 would fail.
    EXPECT_LT(r.replyTimeoutMs, interval + 150) << m.name;
    EXPECT_EQ(r.end, ExchangeReport::End::Reply) << m.name;
    EXPECT_EQ(c->chegaramDadosRelogio(r.clock), OK) << m.name;
  }
}

TEST_F(Commands, EveryMethodAgainstSilenceMakesTheAttemptsOfItsRow) {
  for (const auto& m : methods()) {
    const auto& k = m.tableRow();
    fake->onWrite = nullptr;
    fake->writes.clear();
    // Given anew before each call. The attempts are not overridden here: the number of writes
    // below still has to equal the count in the row.
    c->setNextExchangeOptions({std::nullopt, 5});
    m.call(*c);
    const int address = addressOf(hex(m.frame));
    ASSERT_EQ(fake->writes.size(), static_cast<std::size_t>(k.attempts)) << m.name;
    // A retry has to repeat the frame byte for byte, so each recorded write is compared and not
    // just the first.
    for (const auto& w : fake->writes) EXPECT_EQ(toHex(w.bytes), m.frame) << m.name;
    // Once the attempts are used up, the address reports Erro rather than staying at Aguardando.
    EXPECT_EQ(c->chegaramDadosRelogio(address), Erro) << m.name;
  }
}

TEST_F(Commands, UnencodableArgumentsSendNothingAndChangeNothing) {
  // Many of the values lie one past what their field can hold: 256 for a whole byte, 16 for half a
  // byte, and 160 for packed decimal, whose high digit ends at 15. The error number depends on the
  // cause: 5 for a value out of range, 6 for an address as large as INT32_MAX, 13 for text that is
  // no date and 94 for a null date. An empty date gives 5 and is not taken as an omitted one,
  // which would mean now.
  struct Case {
    const char* name;
    std::function<void(cVornDll&)> call;
    int error;
  } cases[] = {
      {"address 160", [](cVornDll& v) { v.baSolicitaStatus(160); }, 5},
      {"address -1", [](cVornDll& v) { v.rtColetaMantendo(-1); }, 5},
      {"address 2^31-1", [](cVornDll& v) { v.rtLimpaListaControle(INT32_MAX); }, 6},
      {"beep 256", [](cVornDll& v) { v.rtEnviaSinalSonoro(1, static_cast<EnSinalSonoro>(256)); }, 5},
      {"beep -2", [](cVornDll& v) { v.rtEnviaSinalSonoro(1, static_cast<EnSinalSonoro>(-2)); }, 5},
      {"actuator 256", [](cVornDll& v) { v.rtTipoAcionamento(1, static_cast<EnTipoAcionamento>(256)); }, 5},
      {"violation -2", [](cVornDll& v) { v.rtTipoViolacao(1, NaoSinaliza, static_cast<EnViolacao>(-2)); }, 5},
      {"direction -2",
       [](cVornDll& v) { v.rtEnviaLiberacao(1, LiberaAcesso, std::nullopt, std::nullopt, static_cast<EnDirecao>(-2)); },
       5},
      {"card digits 256",
       [](cVornDll& v) {
         v.rtParametros(1, LiberaTodosCartoes, LiberaTodosCartoes, Desabilitada, Desabilitada, ListaPermissoes, 256);
       },
       5},
      {"keypad digits -1", [](cVornDll& v) { v.rtLerTeclado(1, SemFinalizador, SemMascara, -1); }, 5},
      {"display euro sign", [](cVornDll& v) { v.rtEnviaMsg(1, "\xE2\x82\xAC 10"); }, 5},
      {"date text", [](cVornDll& v) { v.rtAtualizaData(1, DataHora{std::string("tomorrow")}); }, 13},
      {"date null", [](cVornDll& v) { v.baAtualizaData(1, DataHora{Nulo{}}); }, 94},
      {"date empty", [](cVornDll& v) { v.rtAtualizaData(1, DataHora{Vazio{}}); }, 5},
      {"date 1999", [](cVornDll& v) { v.baAtualizaData(1, DataHora{at(1999, 6, 1)}); }, 5},
      {"NumeroMsg 16", [](cVornDll& v) { v.baInsereCartao(1, "1234567890123456", AcessoLivre, 16, 1); }, 5},
      {"Lista 256", [](cVornDll& v) { v.baLimpaProgramacao(1, static_cast<TipoLista>(256)); }, 5},
      {"sampling 256", [](cVornDll& v) { v.baProgramaAmostragem(1, 256); }, 5},
      {"message number 160", [](cVornDll& v) { v.baProgramaMsg(1, static_cast<EnMensagem>(160), "x"); }, 5},
      {"siren type 16",
       [](cVornDll& v) {
         v.baProgramaSirene(1, 1, 0, 0, static_cast<EnTipoSirene>(16), 1, Ligado, Ligado, Ligado, Ligado, Ligado,
                            Ligado, Ligado);
       },
       5},
      {"schedule code 160", [](cVornDll& v) { v.baAlteraJornada(1, 160, 0, 0, 0, 0, 0, 0, 0); }, 5},
  };
  alwaysReply(reply(9, 15));
  // Leaves one finished exchange with address 9 and its reply unread. This is the state that the
  // refused calls must not disturb.
  c->baIniciaBackUp(9);
  const auto before = c->lastExchange();
  for (const auto& row : cases) {
    fake->writes.clear();
    // The exception has to come out of the call itself, carrying the expected number, before a
    // byte is written.
    EXPECT_EQ(test::errorOf<RuntimeError>([&] { row.call(*c); }), row.error) << row.name;
    EXPECT_TRUE(fake->writes.empty()) << row.name;
    // A call that had begun an exchange before checking its arguments would show its own address
    // here instead of 9.
    EXPECT_EQ(c->lastExchange().clock, before.clock) << row.name;
    EXPECT_EQ(c->lastExchange().attempts, before.attempts) << row.name;
    // Asking whether data arrived does not use the reply up, so address 9 can be asked again after
    // each row and must still say OK.
    EXPECT_EQ(c->chegaramDadosRelogio(9), OK) << row.name;
    // Most rows address clock 1. It has to look as if nothing was sent to it: neither a reply nor
    // Erro.
    EXPECT_EQ(c->chegaramDadosRelogio(1), Aguardando) << row.name;
  }
}

// A host-visible compatibility rule: the earlier spelling EnTipoAcinamento
// still builds (deprecated) and is the same type.
TEST_F(Commands, TheEarlierSpellingOfTheActuatorTypeStillWorks) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The warning is switched off just around the two lines that name the old alias, so other
  // deprecated uses in the file still warn. The assertion fails at compile time if the alias ever
  // becomes a type of its own.
  static_assert(std::is_same_v<EnTipoAcinamento, EnTipoAcionamento>);
  const EnTipoAcinamento oldSpelling = CatracaDeEntrada;
#pragma GCC diagnostic pop
  alwaysReply(reply(1, 15));
  c->rtTipoAcionamento(1, oldSpelling);
  // Both commands use code 07 and differ in length: the rt form sends the actuator byte 08 alone,
  // the ba form adds the four digits as 00 30.
  c->baProgramaAcionamento(1, oldSpelling, "0030");
  EXPECT_EQ(toHex(fake->writes.at(0).bytes), "FE 01 07 01 08 0F F0");
  EXPECT_EQ(toHex(fake->writes.at(1).bytes), "FE 01 07 03 08 00 30 3D F0");
}

TEST_F(Commands, OmittedDateIsNowAndBothClockCommandsAgree) {
  alwaysReply(reply(1, 15));
  c->rtAtualizaData(1);
  // Built right after the call so that both read nearly the same clock. In hex text a byte takes
  // three characters, so the 30 compared cover ten bytes, from FE to the minute, and leave out the
  // seconds and the check byte that depends on them.
  auto now = commands::dateFrame(1, std::nullopt);
  // The two readings may straddle a second; compare down to the minute.
  EXPECT_EQ(toHex(fake->writes.at(0).bytes).substr(0, 30), toHex(now).substr(0, 30));
  // Whole days counted from 30 December 1899, plus the fraction of the day: 0.7118055556 * 86400
  // is about 61500 seconds, or 17:05:00. The literal is rounded, so the conversion has to settle
  // on the nearest second and not on a neighbour.
  DataHora when = 39507.7118055556;  // 29 Feb 2008 17:05:00
  c->rtAtualizaData(1, when);
  c->baAtualizaData(1, when);
  EXPECT_EQ(toHex(fake->writes.at(1).bytes), toHex(fake->writes.at(2).bytes));
  EXPECT_EQ(toHex(fake->writes.at(1).bytes), "FE 01 05 07 29 02 08 60 17 05 00 52 F0");
}

TEST_F(Commands, DisplayTextPaddingCuttingAndAccents) {
  alwaysReply(reply(1, 15));
  // Text comes in as UTF-8 and is sent as one byte per character, cut or padded with spaces to 16:
  // C3 8D becomes the single byte CD. The last literal is split in two because a hex escape takes
  // in the hex digits that follow it, and would swallow the D and A.
  struct Case {
    std::string text;
    const char* payload;
  } cases[] = {
      {"", "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20"},
      {"0123456789ABCDEF", "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46"},
      {"0123456789ABCDEFGHIJ", "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46"},
      {"SA\xC3\x8D"
       "DA",
       "53 41 CD 44 41 20 20 20 20 20 20 20 20 20 20 20"},
  };
  for (const auto& row : cases) {
    c->rtEnviaMsg(1, row.text);
    // The payload starts after FE, address, code and length, hence offset 4. In baProgramaMsg the
    // message number comes first, which moves the text to offset 5.
    EXPECT_EQ(toHex(fake->writes.back().bytes.substr(4, 16)), row.payload);
    c->baProgramaMsg(1, MsgUsuario1, row.text);
    EXPECT_EQ(toHex(fake->writes.back().bytes.substr(5, 16)), row.payload);
  }
}

TEST_F(Commands, HolidayList) {
  alwaysReply(reply(1, 15));
  // The holiday payload is always 60 bytes: 30 entries of a day and a month in packed decimal,
  // with zeros in the unused ones.
  auto payload = [&] { return toHex(fake->writes.back().bytes.substr(4, 60)); };
  std::string zeros;
  // Fills the 58 bytes that remain after one holiday. With three holidays 54 remain, and the text
  // is cut to 54 * 3 characters.
  for (int i = 0; i < 58; ++i) zeros += " 00";

  c->ResetaFeriados();
  c->IncluiFeriado(7, 9);
  c->baAtualizaFeriados(1);
  EXPECT_EQ(payload(), "07 09" + zeros);

  c->ResetaFeriados();
  c->IncluiFeriado(1, 1);
  c->IncluiFeriado(21, 4);
  c->IncluiFeriado(25, 12);
  c->baAtualizaFeriados(1);
  EXPECT_EQ(toHex(fake->writes.back().bytes), "FE 01 04 3C 01 01 21 04 25 12" + zeros.substr(0, 54 * 3) + " 2B F0");
  // Clearing the terminal's holidays does not clear ours.
  c->baLimpaProgramacao(1, Feriados);
  c->baLimpaProgramacao(1, Todas);
  c->baAtualizaFeriados(1);
  auto first = fake->writes.back().bytes;
  c->baAtualizaFeriados(2);
  // Only the payloads are compared, as the frames go to clocks 1 and 2 and so differ in address
  // and check byte.
  EXPECT_EQ(first.substr(4, 60), fake->writes.back().bytes.substr(4, 60)) << "the list is not used up";

  c->ResetaFeriados();
  // Gives 30 different entries with valid dates: day 1 is paired with month 2, day 2 with month 3,
  // and day 30 with 30 % 12 + 1 = 7. February gets only days 1, 13 and 25.
  for (int i = 1; i <= 30; ++i) c->IncluiFeriado(i, i % 12 + 1);
  c->baAtualizaFeriados(1);
  auto thirty = fake->writes.back().bytes;
  EXPECT_EQ(toHex(thirty.substr(4, 4)), "01 02 02 03");
  // The thirtieth entry starts at 4 + 29 * 2 = 62, so this shows that the last place in the frame
  // is filled.
  EXPECT_EQ(toHex(thirty.substr(62, 2)), "30 07");
  c->IncluiFeriado(31, 12);  // the 31st is kept but never sent
  c->baAtualizaFeriados(1);
  EXPECT_EQ(fake->writes.back().bytes, thirty);
  ASSERT_EQ(test::errorOf<RuntimeError>([&] { c->IncluiFeriado(1, 1); }), 9) << "the 32nd holiday must fail";
  c->baAtualizaFeriados(1);
  // The refused holiday must leave the list as it was, so the frame still equals the one sent
  // before.
  EXPECT_EQ(fake->writes.back().bytes, thirty);
  c->ResetaFeriados();
  // Has no expectation of its own: an exception here would fail the test.
  c->IncluiFeriado(5, 5);  // after a reset the list takes holidays again
}

TEST_F(Commands, TheIntervalPersistsAcrossInstancesOfNothing) {
  // Each instance has its own reply time-out: another instance's online
  // command does not change it.
  auto otherDevice = std::make_unique<test::FakeDevice>();
  // Taken before the device is moved into the component, which owns it from then on; the pointer
  // is good only while other lives.
  auto* otherFake = otherDevice.get();
  cVornDll other(std::move(otherDevice));
  ASSERT_TRUE(other.InitComPort(2, 9600, "N", 8, "1"));
  otherFake->onWrite = [](test::FakeDevice& d, const std::string&) { d.deliver(reply(1, 15), 2); };
  other.rtLimpaListaControle(1);
  alwaysReply(reply(1, 15));
  // Sent after the other instance's command on purpose: if the time-out were shared, this exchange
  // would report 2000 instead of 200.
  c->baIniciaBackUp(1);
  EXPECT_EQ(c->lastExchange().replyTimeoutMs, 200);
  EXPECT_EQ(other.lastExchange().replyTimeoutMs, 2000);
}

TEST_F(Commands, TheTimeOutInForceCanBeReadAndPutBack) {
  // A host sending a command for someone else keeps its own timing: what
  // the online command left in force is undone, and the next command of
  // the host's runs with the time-out it had before.
  alwaysReply(reply(1, 15));
  EXPECT_EQ(c->replyTimeoutInForce(), 200);
  struct Case {
    const char* name;
    std::function<void(cVornDll&)> send;
    // The time-out expected to be in force after the command has been sent.
    int32_t leaves;
  };
  const Case cases[] = {
      {"a card", [](cVornDll& d) { d.rtInsereCartao(1, std::string(16, '1'), "123456"); }, 400},
      {"clearing the list", [](cVornDll& d) { d.rtLimpaListaControle(1); }, 2000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int32_t before = c->replyTimeoutInForce();
    k.send(*c);
    EXPECT_EQ(c->replyTimeoutInForce(), k.leaves);
    c->setReplyTimeoutInForce(before);
    EXPECT_EQ(c->replyTimeoutInForce(), 200);
    // A status request runs with whatever time-out is in force, so its report shows that the
    // restored value is really used and not just stored.
    c->baSolicitaStatus(1);
    EXPECT_EQ(c->lastExchange().replyTimeoutMs, 200);
  }
  // A later online command sets its own again.
  c->rtInsereCartao(1, std::string(16, '2'), "654321");
  EXPECT_EQ(c->lastExchange().replyTimeoutMs, 400);
  for (int32_t bad : {0, -400})
    EXPECT_EQ(test::errorOf([&] { c->setReplyTimeoutInForce(bad); }), errc::InvalidArgument) << bad;
  EXPECT_EQ(c->replyTimeoutInForce(), 400) << "a refused value changes nothing";
}

// --- Against a scripted terminal on a pseudo-terminal --------------------------

TEST(CommandsPty, EveryMethodEndToEnd) {
  // Acknowledge everything; refuse what is sent to address 2; answer
  // collections with a record and status requests with a status.
  std::atomic<int> answered{-1};  // the function of the last reply sent
  test::ScriptedTerminal terminal([&answered](const std::string& q) -> std::vector<test::Piece> {
    int address = addressOf(q);
    int code = static_cast<unsigned char>(q[2]);
    // The address is tested first, so clock 2 refuses with 14 whatever the code. Otherwise the two
    // collections (0E, 0F) and the status request (1F) get function 0, and the rest are
    // acknowledged with 15.
    const int function = address == 2 ? 14 : code == 0x0E || code == 0x0F || code == 0x1F ? 0 : 15;
    answered = function;
    if (function == 0 && code == 0x1F) return {{1, reply(address, 0, hex("01 23"))}};
    if (function == 0) return {{1, reply(address, 0, hex("00 01 29 02 08 17 05"))}};
    return {{1, reply(address, function)}};
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  for (const auto& m : methods()) {
    m.call(c);
    int address = addressOf(hex(m.frame));
    // A refusal is a reply too, so clock 2 also gives OK here; that it refused shows only in
    // getFuncaoRelogio.
    ASSERT_EQ(c.chegaramDadosRelogio(address), OK) << m.name;
    // Classified by the one rule, under the kind of the method's row.
    const FuncaoRelogio expected = protocol::classifyReply(static_cast<uint8_t>(answered.load()), m.tableRow().kind);
    EXPECT_EQ(c.getFuncaoRelogio(address), expected) << m.name;
    std::string data = c.getDadosRelogio(address);
    if (expected == MensagemTemDados) {
      // The seven payload bytes come back as 14 digits, two for each byte, with leading zeros
      // kept.
      EXPECT_EQ(data, "00012902081705") << m.name;
    }
    if (expected == MensagemStatus) {
      EXPECT_EQ(data, "0123") << m.name;
    }
    // Reading the reply has used it up: the question answered with OK above now gives Aguardando.
    EXPECT_EQ(c.chegaramDadosRelogio(address), Aguardando) << m.name;
  }
  auto frames = terminal.frames();
  ASSERT_EQ(frames.size(), methods().size()) << "one frame each: every reply was taken at the first attempt";
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(toHex(frames[i]), methods()[i].frame);
}

TEST(CommandsPty, RetriesAgainstAMisbehavingTerminal) {
  int turn = 0;
  test::ScriptedTerminal terminal([&turn](const std::string& q) -> std::vector<test::Piece> {
    int address = addressOf(q);
    std::string r = reply(address, 0, hex("12 34 56 78"));
    // Counts requests, not calls, so a retry moves the script on by one. The first call takes
    // turns 0 and 1, the second takes turn 2, and the third takes turns 3 and 4.
    switch (turn++) {
      case 0: return {};                                                              // silence: retried
      // The garbage contains F0, the byte that ends a frame, with no FE before it. The reader has
      // to pass over it and still find the reply that follows.
      case 1: return {{1, hex("00 F0 13")}, {5, r}};                                  // garbage first
      case 2: return {{1, r.substr(0, 4)}, {30, r.substr(4, 3)}, {30, r.substr(7)}};  // in pieces
      // The reply comes from clock 6 while clock 5 was asked. It must not be accepted, and the
      // request is sent again.
      case 3: return {{1, reply(address + 1, 15)}};                                   // another address
      default: return {{1, r}};
    }
  });
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));
  c.baColetaMantendo(5);  // silence, then garbage and the reply
  EXPECT_EQ(c.chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c.getDadosRelogio(5), "12345678");
  c.baColetaMantendo(5);  // in pieces
  EXPECT_EQ(c.getDadosRelogio(5), "12345678");
  c.baColetaMantendo(5);  // another address, then the reply
  EXPECT_EQ(c.chegaramDadosRelogio(5), OK);
  // Two requests for the first call, one for the second and two for the third. A sixth would mean
  // that the reply in pieces was given up too early.
  EXPECT_EQ(terminal.frames().size(), 5u);
}

}  // namespace
}  // namespace vorn
