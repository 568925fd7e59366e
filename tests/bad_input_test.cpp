// Every public method with the arguments it cannot encode: the exact error,
// nothing on the line, and nothing changed.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "component/component_state.hpp"
#include "support/component_fixture.hpp"
#include "support/error_of.hpp"

namespace vorn {
namespace {

using test::reply;

using Call = std::function<void(cVornDll&, int32_t clock)>;

// Every command method, called for a given address with good arguments.
const std::vector<std::pair<const char*, Call>>& commandCalls() {
  // Built on the first call and kept, so the reference returned stays valid for the whole run. The
  // clock is the one argument left open; with the others good, a refusal can only come from the
  // address.
  static const std::vector<std::pair<const char*, Call>> all = {
      {"rtInsereCartao", [](cVornDll& c, int32_t r) { c.rtInsereCartao(r, "1234567890123456", "123456"); }},
      {"rtRetiraCartao", [](cVornDll& c, int32_t r) { c.rtRetiraCartao(r, "1234567890123456"); }},
      {"rtLimpaListaControle", [](cVornDll& c, int32_t r) { c.rtLimpaListaControle(r); }},
      {"rtAtualizaData", [](cVornDll& c, int32_t r) { c.rtAtualizaData(r, DataHora{std::string("2024-01-01")}); }},
      {"rtTipoAcionamento", [](cVornDll& c, int32_t r) { c.rtTipoAcionamento(r, CatracaDeEntrada); }},
      {"rtColetaMantendo", [](cVornDll& c, int32_t r) { c.rtColetaMantendo(r); }},
      {"rtColetaEliminando", [](cVornDll& c, int32_t r) { c.rtColetaEliminando(r); }},
      {"rtEnviaMsg", [](cVornDll& c, int32_t r) { c.rtEnviaMsg(r, "OI"); }},
      {"rtEnviaLiberacao", [](cVornDll& c, int32_t r) { c.rtEnviaLiberacao(r, LiberaAcesso); }},
      {"rtEnviaSinalSonoro", [](cVornDll& c, int32_t r) { c.rtEnviaSinalSonoro(r, Alarme); }},
      {"rtTipoViolacao", [](cVornDll& c, int32_t r) { c.rtTipoViolacao(r, NaoSinaliza, NaoSinaliza); }},
      {"rtParametros",
       [](cVornDll& c, int32_t r) {
         // The final 16 is the number of card digits, the argument that a row of
         // ValuesThatCannotBeEncoded sets to 256.
         c.rtParametros(r, LiberaTodosCartoes, LiberaTodosCartoes, Desabilitada, Desabilitada, ListaPermissoes, 16);
       }},
      {"rtLerTeclado", [](cVornDll& c, int32_t r) { c.rtLerTeclado(r, SemFinalizador, SemMascara, 4); }},
      {"baInsereCartao", [](cVornDll& c, int32_t r) { c.baInsereCartao(r, "1234567890123456", AcessoLivre, 1, 1); }},
      {"baRetiraCartao", [](cVornDll& c, int32_t r) { c.baRetiraCartao(r, "1234567890123456"); }},
      {"baLimpaProgramacao", [](cVornDll& c, int32_t r) { c.baLimpaProgramacao(r, Todas); }},
      {"baAtualizaFeriados", [](cVornDll& c, int32_t r) { c.baAtualizaFeriados(r); }},
      {"baAtualizaData", [](cVornDll& c, int32_t r) { c.baAtualizaData(r, DataHora{std::string("2024-01-01")}); }},
      {"baProgramaMsg", [](cVornDll& c, int32_t r) { c.baProgramaMsg(r, Padrao, "OI"); }},
      {"baProgramaAcionamento", [](cVornDll& c, int32_t r) { c.baProgramaAcionamento(r, FechaduraSemSensor, "0010"); }},
      {"baAlteraTurno",
       [](cVornDll& c, int32_t r) { c.baAlteraTurno(r, 1, 8, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); }},
      {"baProgramaSirene",
       [](cVornDll& c, int32_t r) {
         // 12 is the hour, 5 the duration, and the seven Ligado are one value for each day.
         c.baProgramaSirene(r, 1, 12, 0, Interno, 5, Ligado, Ligado, Ligado, Ligado, Ligado, Ligado, Ligado);
       }},
      {"baLimpaBufferColeta", [](cVornDll& c, int32_t r) { c.baLimpaBufferColeta(r); }},
      {"baSalvaPonteiroColeta", [](cVornDll& c, int32_t r) { c.baSalvaPonteiroColeta(r); }},
      {"baRestauraPonteiroColeta", [](cVornDll& c, int32_t r) { c.baRestauraPonteiroColeta(r); }},
      {"baColetaEliminando", [](cVornDll& c, int32_t r) { c.baColetaEliminando(r); }},
      {"baColetaMantendo", [](cVornDll& c, int32_t r) { c.baColetaMantendo(r); }},
      {"baAlteraJornada", [](cVornDll& c, int32_t r) { c.baAlteraJornada(r, 1, 1, 1, 1, 1, 1, 0, 0); }},
      {"baInsereCodAlternativo",
       [](cVornDll& c, int32_t r) { c.baInsereCodAlternativo(r, "123456", "1234567890123456"); }},
      {"baRetiraCodAlternativo", [](cVornDll& c, int32_t r) { c.baRetiraCodAlternativo(r, "123456"); }},
      {"baIniciaBackUp", [](cVornDll& c, int32_t r) { c.baIniciaBackUp(r); }},
      {"baProgramaContadorAcesso", [](cVornDll& c, int32_t r) { c.baProgramaContadorAcesso(r, 0, 5); }},
      {"baProgramaAmostragem", [](cVornDll& c, int32_t r) { c.baProgramaAmostragem(r, 5); }},
      {"baProgramaHorarioVerao", [](cVornDll& c, int32_t r) { c.baProgramaHorarioVerao(r, 1, 10, 20, 2); }},
      {"baSolicitaStatus", [](cVornDll& c, int32_t r) { c.baSolicitaStatus(r); }},
  };
  return all;
}

// Makes calls that must fail and shows that they left no trace. SetUp() records the clock table
// and the holiday list once; expectRefused() makes one call, then checks the error, the fake
// line's writes and both records. A test that changes the holiday list itself has to renew or
// clear `holidays` before it calls expectRefused().
class BadInput : public test::ComponentTest {
 protected:
  // A known state to compare against: a finished exchange and some holidays.
  void SetUp() override {
    ComponentTest::SetUp();
    // Function 15 is 0x0F, the value support/wire.hpp names Acknowledged. The exchanges below and
    // in holidayFrame() need an answer to finish.
    alwaysReply(reply(9, 15));
    // The day comes first, then the month: the next line lists 25 December. These two entries
    // count towards the totals in the holiday tests at the end.
    c->IncluiFeriado(1, 1);
    c->IncluiFeriado(25, 12);
    c->baIniciaBackUp(9);
    // Taken before the table, because holidayFrame() runs an exchange with clock 9 and so touches
    // that clock's entry. The snapshot then shows the state after such an exchange, which is also
    // the state each later holidayFrame() call leaves behind for the next comparison.
    holidays = holidayFrame();
    tableBefore = table();
    // The write of baIniciaBackUp() is still recorded, and expectRefused() demands an empty list
    // after its call.
    fake->writes.clear();
  }

  // The holiday list, as the frame that sends it.
  std::string holidayFrame() {
    // The list is read by sending it, so this throws when the list holds an entry that cannot be
    // encoded; such a test must clear `holidays` first.
    c->baAtualizaFeriados(9);
    std::string f = test::toHex(fake->writes.back().bytes);
    // Takes its own write off again, so that the next check for an empty line does not mistake it
    // for something the refused call sent.
    fake->writes.pop_back();
    return f;
  }
  // The whole clock table as a host reads it, without acknowledging anything.
  std::vector<ClockEntry> table() {
    // Uses peekData() and not getDadosRelogio(), since reading must not alter the state that is
    // being compared.
    std::vector<ClockEntry> t;
    for (int32_t i = 0; i < ClockCount; ++i)
      t.push_back({c->getFuncaoRelogio(i), c->peekData(i), static_cast<int16_t>(c->chegaramDadosRelogio(i))});
    return t;
  }

  // Runs `call`, expects a RuntimeError with the number `error` and a message containing
  // `excerpt`, then compares the state with the records from SetUp(). The order matters: the
  // writes are checked and the table is read before holidayFrame(), which sends a frame of its
  // own. `name` heads each failure message, to tell the rows of a table apart.
  void expectRefused(const char* name, const std::function<void()>& call, int32_t error, const char* excerpt = "") {
    const auto got = test::thrown<RuntimeError>(call);
    EXPECT_EQ(got.number, error) << name;
    // An empty excerpt is found at position 0 in any message, so callers that leave it out check
    // the number alone.
    EXPECT_NE(got.message.find(excerpt), std::string::npos) << name << ": " << got.message;
    EXPECT_TRUE(fake->writes.empty()) << name << ": something reached the line";
    // The expectations above do not end the test, so a stray write is removed here; otherwise it
    // would fail every later row as well.
    fake->writes.clear();
    auto now = table();
    for (std::size_t i = 0; i < tableBefore.size(); ++i) {
      EXPECT_EQ(now[i].answer, tableBefore[i].answer) << name << " clock " << i;
      EXPECT_EQ(now[i].data, tableBefore[i].data) << name << " clock " << i;
      EXPECT_EQ(now[i].function, tableBefore[i].function) << name << " clock " << i;
    }
    // An empty string means that the list cannot be sent at present, and the comparison is left
    // out.
    if (!holidays.empty()) {
      EXPECT_EQ(holidayFrame(), holidays) << name;
    }
  }

  // The table as SetUp() left it. It is not renewed between rows, so a change that one call lets
  // through also shows up in the rows after it.
  std::vector<ClockEntry> tableBefore;
  // The frame of the list as it should be now, in hex text so that a mismatch can be read; empty
  // when no frame can be made.
  std::string holidays;
};

// The four addresses sit on either side of two limits. Packed as in wire::bcdAddress(), 160 gives
// 16 * 16 = 256, one more than a byte holds, and -1 gives a negative value: error 5. For INT32_MAX
// the tens alone give 214748364 * 16 = 3435973824, beyond 32 bits, and INT32_MIN is as far out on
// the negative side: error 6.
TEST_F(BadInput, AddressesThatCannotBeEncoded) {
  // Guards the list itself: a row that is dropped or added stops the test until this number is
  // brought into line, so the coverage cannot shrink unnoticed.
  ASSERT_EQ(commandCalls().size(), 35u);
  for (const auto& [name, call] : commandCalls()) {
    // The lambda below captures `call` and `clock` by initialisers because they are structured
    // bindings, which lambdas could not capture directly before C++20.
    for (auto [clock, error] : {std::pair{-1, 5}, {160, 5}, {INT32_MAX, 6}, {INT32_MIN, 6}})
      expectRefused(
          name, [&, call = call, clock = clock] { call(*c, clock); }, error);
  }
}

// Each row goes to clock 1, a good address, so the error comes from the value its name gives. Two
// upper edges recur: 256 is the first value past a plain byte, and 160 the first whose packed
// digits pass one, as 160 / 10 * 16 = 256. The year 2160 meets the second edge too, since years
// are sent from 2000 on. The other numbers are 13 for text that is no date, 94 for a null date and
// 9 for a clock outside the table.
TEST_F(BadInput, ValuesThatCannotBeEncoded) {
  struct Case {
    const char* name;
    std::function<void(cVornDll&)> call;
    int32_t error;
  } cases[] = {
      {"actuator 256", [](cVornDll& v) { v.rtTipoAcionamento(1, static_cast<EnTipoAcionamento>(256)); }, 5},
      {"actuator -2", [](cVornDll& v) { v.rtTipoAcionamento(1, static_cast<EnTipoAcionamento>(-2)); }, 5},
      {"release kind 256", [](cVornDll& v) { v.rtEnviaLiberacao(1, static_cast<EnTipoLiberacao>(256)); }, 5},
      {"direction -2",
       [](cVornDll& v) { v.rtEnviaLiberacao(1, LiberaAcesso, std::nullopt, std::nullopt, static_cast<EnDirecao>(-2)); },
       5},
      {"beep 256", [](cVornDll& v) { v.rtEnviaSinalSonoro(1, static_cast<EnSinalSonoro>(256)); }, 5},
      {"beep -2", [](cVornDll& v) { v.rtEnviaSinalSonoro(1, static_cast<EnSinalSonoro>(-2)); }, 5},
      {"violation 256", [](cVornDll& v) { v.rtTipoViolacao(1, static_cast<EnViolacao>(256), NaoSinaliza); }, 5},
      {"parameters -2",
       [](cVornDll& v) {
         v.rtParametros(1, static_cast<EnLibEntradaSaida>(-2), LiberaTodosCartoes, Desabilitada, Desabilitada,
                        ListaPermissoes, 16);
       },
       5},
      {"card digits 256",
       [](cVornDll& v) {
         v.rtParametros(1, LiberaTodosCartoes, LiberaTodosCartoes, Desabilitada, Desabilitada, ListaPermissoes, 256);
       },
       5},
      {"keypad 256", [](cVornDll& v) { v.rtLerTeclado(1, SemFinalizador, SemMascara, 256); }, 5},
      {"keypad mask -2", [](cVornDll& v) { v.rtLerTeclado(1, SemFinalizador, static_cast<EnMascara>(-2), 4); }, 5},
      {"display U+20AC", [](cVornDll& v) { v.rtEnviaMsg(1, "\xE2\x82\xAC"); }, 5},
      {"program message U+20AC", [](cVornDll& v) { v.baProgramaMsg(1, Padrao, "\xE2\x82\xAC"); }, 5},
      {"limit 256", [](cVornDll& v) { v.baInsereCartao(1, "1234567890123456", static_cast<EnLimite>(256), 1, 1); }, 5},
      {"NumeroMsg 16", [](cVornDll& v) { v.baInsereCartao(1, "1234567890123456", AcessoLivre, 16, 1); }, 5},
      {"NumeroMsg -1", [](cVornDll& v) { v.baInsereCartao(1, "1234567890123456", AcessoLivre, -1, 1); }, 5},
      {"Jornada 160", [](cVornDll& v) { v.baInsereCartao(1, "1234567890123456", AcessoLivre, 1, 160); }, 5},
      {"list 256", [](cVornDll& v) { v.baLimpaProgramacao(1, static_cast<TipoLista>(256)); }, 5},
      {"message number 160", [](cVornDll& v) { v.baProgramaMsg(1, static_cast<EnMensagem>(160), "x"); }, 5},
      {"actuation type -1", [](cVornDll& v) { v.baProgramaAcionamento(1, static_cast<EnTipoAcionamento>(-1), "0010"); },
       5},
      {"shift code 160", [](cVornDll& v) { v.baAlteraTurno(1, 160, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); },
       5},
      {"siren pair over 255",
       [](cVornDll& v) {
         // A type of 16 as the high half of a shared byte is already 16 * 16 = 256, before the
         // other half is added.
         v.baProgramaSirene(1, 1, 0, 0, static_cast<EnTipoSirene>(16), 1, Ligado, Ligado, Ligado, Ligado, Ligado,
                            Ligado, Ligado);
       },
       5},
      {"siren day spill over 255",
       [](cVornDll& v) {
         // The type is an ordinary one here; the day values 16 and 15, first and sixth of the
         // seven, are what no longer fits.
         v.baProgramaSirene(1, 1, 0, 0, Interno, 1, static_cast<EnToqueSirene>(16), Ligado, Ligado, Ligado, Ligado,
                            static_cast<EnToqueSirene>(15), Ligado);
       },
       5},
      {"siren pair overflow",
       [](cVornDll& v) {
         // Aimed at the sum, not the product: 0x7FFFFFF * 16 = 2147483632 still fits 32 bits, with
         // 15 to spare, and adding INT32_MAX from the last day goes past them. Hence error 6,
         // where the two rows above get 5.
         v.baProgramaSirene(1, 1, 0, 0, static_cast<EnTipoSirene>(0x7FFFFFF), 1, Ligado, Ligado, Ligado, Ligado, Ligado,
                            Ligado, static_cast<EnToqueSirene>(INT32_MAX));
       },
       6},
      {"siren duration 160",
       [](cVornDll& v) {
         // The duration has the same edge as a clock address: 160 packs to 256, one past a byte.
         v.baProgramaSirene(1, 1, 0, 0, Interno, 160, Ligado, Ligado, Ligado, Ligado, Ligado, Ligado, Ligado);
       },
       5},
      {"schedule day -1", [](cVornDll& v) { v.baAlteraJornada(1, 1, 0, 0, 0, 0, 0, 0, -1); }, 5},
      {"sampling 256", [](cVornDll& v) { v.baProgramaAmostragem(1, 256); }, 5},
      {"sampling -2", [](cVornDll& v) { v.baProgramaAmostragem(1, -2); }, 5},
      {"date text", [](cVornDll& v) { v.rtAtualizaData(1, DataHora{std::string("yesterday")}); }, 13},
      {"date text (ba)", [](cVornDll& v) { v.baAtualizaData(1, DataHora{std::string("31/31/31")}); }, 13},
      {"date null", [](cVornDll& v) { v.rtAtualizaData(1, DataHora{Nulo{}}); }, 94},
      {"date null (ba)", [](cVornDll& v) { v.baAtualizaData(1, DataHora{Nulo{}}); }, 94},
      {"date empty", [](cVornDll& v) { v.rtAtualizaData(1, DataHora{Vazio{}}); }, 5},
      {"date 1999", [](cVornDll& v) { v.baAtualizaData(1, DataHora{std::string("1999-12-31 23:59:59")}); }, 5},
      {"date 2160", [](cVornDll& v) { v.baAtualizaData(1, DataHora{std::string("2160-01-01")}); }, 5},
      {"status query 33", [](cVornDll& v) { v.chegaramDadosRelogio(33); }, 9},
      {"data query -1", [](cVornDll& v) { v.getDadosRelogio(-1); }, 9},
      {"function query 33", [](cVornDll& v) { v.getFuncaoRelogio(33); }, 9},
  };
  // The rows share one component and one snapshot, which works because a refused call changes
  // nothing.
  for (const auto& row : cases)
    expectRefused(
        row.name, [&] { row.call(*c); }, row.error);
}

// Digit fields, display text and dates: what the host can get wrong in the
// text and date arguments, refused before anything is sent.
TEST_F(BadInput, TextAndDateArgumentsThatCannotBeSent) {
  using namespace std::chrono;
  // Sixteen good digits, for the rows whose fault lies in another argument; the row "card of 15"
  // drops the first digit. The lambdas hold it by reference, so it has to be declared ahead of the
  // table and outlive it.
  const std::string card = "1234567890123456";
  // Takes text, serial numbers and time points alike. Years past 32767, the last that
  // std::chrono::year holds, are reached by adding days to a date: 1936 + 164 * 400 = 67536. Cut
  // to 16 bits that would be 67536 - 65536 = 2000, a year that can be sent, so the row shows that
  // the full year is what gets checked.
  const auto date = [](auto v) { return std::optional<DataHora>(DataHora{v}); };
  // Counts from 1970. 1700000000000 is a moment in 2023 if read as milliseconds; taken as seconds
  // it lands in the year 55840, which the row expects to see named in the message.
  const auto atSeconds = [](int64_t s) { return local_seconds{seconds{s}}; };
  struct Case {
    const char* name;
    std::function<void(cVornDll&)> call;
    int32_t error;
    // A piece of the message that names the argument, the position or the value refused. Error 5
    // covers many causes, so the number alone would not show that the intended check did the
    // refusing.
    const char* excerpt;
  } cases[] = {
      // Digit fields: exactly their digits.
      {"card of 15", [&](cVornDll& v) { v.rtRetiraCartao(1, card.substr(1)); }, 5,
       "card number (Cartao) must be 16 digits"},
      {"card holding a frame", [](cVornDll& v) { v.rtRetiraCartao(1, "1234567890123456?>010;000:?0"); }, 5,
       "not 28 characters"},
      {"card of 30000 digits", [](cVornDll& v) { v.baRetiraCartao(1, std::string(30000, '7')); }, 5,
       "not 30000 characters"},
      {"card 12AB",
       [](cVornDll& v) {
         // Twelve zeros and "12AB" make 16 characters, so the length is right and the content
         // decides. Positions count from 1, which puts the 'A' at character 15.
         v.baInsereCartao(1,
                          "000000000000"
                          "12AB",
                          AcessoLivre, 1, 1);
       },
       5, "character 15 is not a digit"},
      {"card with a NUL",
       [&](cVornDll& v) {
         // The literal is split because "\01234567" in one piece would begin with the octal escape
         // \012. The explicit length of 16 carries the string past its NUL: 8 digits, the NUL as
         // character 9, then 7 more digits.
         v.rtInsereCartao(1,
                          std::string("12345678\0"
                                      "1234567",
                                      16),
                          "123456");
       },
       5, "character 9 is a NUL byte"},
      {"empty password", [&](cVornDll& v) { v.rtInsereCartao(1, card, ""); }, 5, "password (Senha) must be 6 digits"},
      {"release password of 7", [](cVornDll& v) { v.rtEnviaLiberacao(1, LiberaAcessoComSenha, "1234567"); }, 5,
       "Senha"},
      {"release card with a blank",
       [](cVornDll& v) { v.rtEnviaLiberacao(1, LiberaAcessoRespNumCartao, std::nullopt, "123456789012345 "); }, 5,
       "Cartao"},
      {"alternate code of 5", [&](cVornDll& v) { v.baInsereCodAlternativo(1, "12345", card); }, 5, "CodAlternativo"},
      {"alternate code 12:456", [](cVornDll& v) { v.baRetiraCodAlternativo(1, "12:456"); }, 5, "character 3"},
      {"actuation time of 3", [](cVornDll& v) { v.baProgramaAcionamento(1, FechaduraSemSensor, "010"); }, 5,
       "actuation time (tempoAcionamento) must be 4 digits"},
      {"shift hour 100", [](cVornDll& v) { v.baAlteraTurno(1, 1, 8, 0, 12, 0, 100, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0); },
       5, "start hour (iHora2) of window 2"},
      {"siren hour -1",
       [](cVornDll& v) {
         // The sign is wrong, not the size: the hour is a field of two digits, and -1 has to be
         // refused before it is turned into any.
         v.baProgramaSirene(1, 1, -1, 0, Interno, 5, Ligado, Ligado, Ligado, Ligado, Ligado, Ligado, Ligado);
       },
       5, "siren hour (horaToque) -1"},
      {"counter minute 123", [](cVornDll& v) { v.baProgramaContadorAcesso(1, 0, 123); }, 5, "(Minuto) 123"},
      {"daylight-saving day 100", [](cVornDll& v) { v.baProgramaHorarioVerao(1, 100, 10, 20, 2); }, 5,
       "(diaInicio) 100"},
      // Display text: the 16 characters that are sent.
      {"display NUL", [](cVornDll& v) { v.rtEnviaMsg(1, std::string("OI\0X", 4)); }, 5, "NUL byte at character 3"},
      {"programmed message NUL", [](cVornDll& v) { v.baProgramaMsg(1, Padrao, std::string(1, '\0')); }, 5,
       "msgDisplay"},
      {"display euro as character 16", [](cVornDll& v) { v.rtEnviaMsg(1, std::string(15, 'x') + "\xE2\x82\xAC"); }, 5,
       "character 16 (msgDisplay), U+20AC"},
      // Dates: never wrapped into a plausible one.
      {"19 July 67536",
       // 164 whole 400-year cycles after 19 July 1936.
       [&](cVornDll& v) { v.rtAtualizaData(1, date(local_days{year{1936} / 7 / 19} + days{146097 * 164})); }, 5,
       "year 67536 cannot be sent (2000 to 2159)"},
      {"milliseconds as seconds", [&](cVornDll& v) { v.baAtualizaData(1, date(atSeconds(1700000000000))); }, 5,
       "year 55840"},
      {"local_seconds max", [&](cVornDll& v) { v.rtAtualizaData(1, date(local_seconds::max())); }, 5, "year 29227"},
      {"local_seconds min", [&](cVornDll& v) { v.baAtualizaData(1, date(local_seconds::min())); }, 5, "year -29227"},
      {"year 32768", [&](cVornDll& v) { v.rtAtualizaData(1, date(local_days{year{32767} / 12 / 31} + days{1})); }, 5,
       "year 32768"},
      {"serial NaN", [&](cVornDll& v) { v.rtAtualizaData(1, date(std::nan(""))); }, 13, "not a number"},
      {"serial +inf", [&](cVornDll& v) { v.rtAtualizaData(1, date(std::numeric_limits<double>::infinity())); }, 6,
       "serial"},
      {"serial -inf", [&](cVornDll& v) { v.baAtualizaData(1, date(-std::numeric_limits<double>::infinity())); }, 6,
       "serial"},
      {"serial 1e300", [&](cVornDll& v) { v.baAtualizaData(1, date(1e300)); }, 6, "outside the years 100 to 9999"},
      {"serial max", [&](cVornDll& v) { v.baAtualizaData(1, date(std::numeric_limits<double>::max())); }, 6, "serial"},
      {"date text with a NUL", [&](cVornDll& v) { v.rtAtualizaData(1, date(std::string("2024-01-01\0 junk", 16))); }, 5,
       "date text (Data) holds a NUL"},
      {"huge date text", [&](cVornDll& v) { v.rtAtualizaData(1, date(std::string(1 << 20, '1'))); }, 13, "..."},
      {"ISO offset out of range",
       [&](cVornDll& v) { v.rtAtualizaData(1, date(std::string("2024-01-01T08:00+24:00"))); }, 13, "is not a date"},
      {"a zone without a date", [&](cVornDll& v) { v.rtAtualizaData(1, date(std::string("08:00Z"))); }, 13, "08:00Z"},
  };
  // Unlike the table of the test before, each row here also passes its excerpt, so the wording of
  // the message is held as well as the number.
  for (const auto& row : cases)
    expectRefused(
        row.name, [&] { row.call(*c); }, row.error, row.excerpt);
}

// The bad entry comes third, after the two from SetUp(), which is why the message speaks of
// "holiday 3". The refusal has to leave the line empty although the first two entries are good.
TEST_F(BadInput, AHolidayThatIsNotTwoDigits) {
  // Listed without a check, refused when the list would be sent.
  c->IncluiFeriado(100, 2);
  holidays.clear();  // a list that cannot be sent has no frame to compare
  expectRefused(
      "holiday day 100", [&] { c->baAtualizaFeriados(1); }, 5, "holiday 3 day (Dia) 100");
}

// The list has room for 31 entries, and going past that is error 9, the number also given for a
// clock outside the table. The refused entry repeats 1 January, which is listed already, so a
// repeated date gets no exemption from the limit.
TEST_F(BadInput, TheThirtySecondHoliday) {
  // Adds 2 to 30 January, 29 entries; with the two from SetUp() that makes 31, a full list.
  for (int i = 2; i < 31; ++i) c->IncluiFeriado(i, 1);
  // The list has grown since SetUp(), so its frame is recorded anew. The comparison then shows
  // that the full list can still be sent and that the 32nd entry did not get into it.
  holidays = holidayFrame();
  expectRefused(
      "32nd holiday", [&] { c->IncluiFeriado(1, 1); }, 9);
}

}  // namespace
}  // namespace vorn
