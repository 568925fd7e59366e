// Every command's frame, byte for byte, as the protocol documents it.

#include <gtest/gtest.h>

#include <functional>

#include <vorn/cVornDll.hpp>

#include "commands/frames.hpp"
#include "protocol/frame.hpp"
#include "support/error_of.hpp"
#include "support/hex.hpp"

namespace vorn::commands {
namespace {

using test::toHex;

// One row of the Examples table. The builder is stored as a callable and runs only in the loop at
// the end of the test, so a frame that throws does so there and not while the table is being
// filled.
struct Case {
  const char* name;
  std::function<std::string()> build;
  // Expected frame as upper-case hex bytes with single spaces, the form toHex gives. This is a
  // bare pointer: a row whose text is put together at run time needs a string that outlives the
  // table, as expectedHolidays does.
  const char* frame;
};

// Builds the 31-entry list that baAtualizaFeriadosFrame takes from a few (day, month) pairs. The
// array is value-initialized, so entries not given stay {0, 0} and go out as 00 00. Pass at most
// 31 pairs: the index into the array is not checked.
std::array<std::pair<int32_t, int32_t>, 31> holidays(std::initializer_list<std::pair<int32_t, int32_t>> days) {
  std::array<std::pair<int32_t, int32_t>, 31> list{};
  std::size_t i = 0;
  for (auto d : days) list[i++] = d;
  return list;
}

// Each zero byte carries its leading space, so the text can be appended straight after a hex byte.
// 54 bytes is what remains of the 60-byte holiday payload after three entries of two bytes each.
const std::string zeros54 = [] {
  std::string s;
  for (int i = 0; i < 54; ++i) s += " 00";
  return s;
}();

// Every expected frame reads FE, address, function, payload length, payload, check byte, F0. The
// address is written with its decimal digits as hex digits, so 32 becomes 32 and not 20. The check
// byte is the exclusive or of everything from the address to the end of the payload, with the top
// bit cleared: 05, 02, 00 give 07, while the rtInsereCartao row adds up to 92 and sends 12. With
// that bit clear it can't equal FE or F0.
TEST(Frames, Examples) {
  // Length 3C is 60 bytes, thirty entries of day and month, whatever the number of holidays given.
  // Check byte: 01, 04, 3C give 39; the three dates turn that into 2B, and the zeros leave it
  // alone.
  const std::string expectedHolidays = "FE 01 04 3C 01 01 21 04 25 12" + zeros54 + " 2B F0";
  const Case cases[] = {
      // Control list.
      {"rtLimpaListaControle", [] { return frameWithoutPayload(5, commands::row("rtLimpaListaControle")); },
       "FE 05 02 00 07 F0"},
      {"rtInsereCartao", [] { return rtInsereCartaoFrame(1, "1234567890123456", "123456"); },
       "FE 01 00 0B 12 34 56 78 90 12 34 56 12 34 56 12 F0"},
      // Release and signalling.
      {"rtTipoAcionamento", [] { return rtTipoAcionamentoFrame(1, CatracaDeEntrada); }, "FE 01 07 01 08 0F F0"},
      {"rtTipoAcionamento 16", [] { return rtTipoAcionamentoFrame(12, CatracaCofre2Leitores); },
       "FE 12 07 01 10 04 F0"},
      {"rtTipoAcionamento 10", [] { return rtTipoAcionamentoFrame(1, CatracaBidirecionalDepSensor); },
       "FE 01 07 01 0A 0D F0"},
      {"rtEnviaLiberacao", [] { return rtEnviaLiberacaoFrame(1, LiberaAcesso, "", "", NaoLibera); },
       "FE 01 12 01 01 13 F0"},
      {"rtEnviaLiberacao direction", [] { return rtEnviaLiberacaoFrame(1, LiberaAcesso, "", "", LiberaSaida); },
       "FE 01 12 02 01 01 11 F0"},
      {"rtEnviaLiberacao password",
       [] { return rtEnviaLiberacaoFrame(1, LiberaAcessoComSenha, "123456", "", NaoLibera); },
       "FE 01 12 04 02 12 34 56 65 F0"},
      {"rtEnviaLiberacao password kind, no password",
       [] { return rtEnviaLiberacaoFrame(1, LiberaAcessoComSenha, "", "", LiberaEntrada); }, "FE 01 12 02 02 00 13 F0"},
      {"rtEnviaLiberacao ignores fields of other kinds",
       [] { return rtEnviaLiberacaoFrame(1, LiberaAcesso, "123456", "1234567890123456", NaoLibera); },
       "FE 01 12 01 01 13 F0"},
      {"rtEnviaLiberacao card and direction",
       [] { return rtEnviaLiberacaoFrame(1, LiberaAcessoRespNumCartao, "", "1234567890123456", LiberaAmbos); },
       "FE 01 12 0A 03 12 34 56 78 90 12 34 56 02 70 F0"},
      {"rtEnviaSinalSonoro", [] { return rtEnviaSinalSonoroFrame(2, Alarme); }, "FE 02 1C 01 03 1C F0"},
      {"rtEnviaSinalSonoro non-member", [] { return rtEnviaSinalSonoroFrame(2, 9); }, "FE 02 1C 01 09 16 F0"},
      {"rtTipoViolacao", [] { return rtTipoViolacaoFrame(0, SonoroInterno, SonoroInternoSirene); },
       "FE 00 22 02 01 03 22 F0"},
      {"rtParametros",
       [] {
         // The 16 at the end goes out as 10, plain binary, unlike the address, whose decimal
         // digits are kept. One more zero byte follows it, which is why seven values make a
         // payload of length 08.
         return rtParametrosFrame(
             3, {ConsultaListaCartao, LiberaTodosCartoes, Habilitada, Desabilitada, 0, ListaBloqueios, 16});
       },
       "FE 03 23 08 02 00 01 00 00 01 10 00 3A F0"},
      // Display, keypad, collection.
      {"rtColetaMantendo", [] { return frameWithoutPayload(10, commands::row("rtColetaMantendo")); },
       "FE 10 0E 00 1E F0"},
      {"rtColetaEliminando", [] { return frameWithoutPayload(32, commands::row("rtColetaEliminando")); },
       "FE 32 0F 00 3D F0"},
      {"rtLerTeclado", [] { return rtLerTecladoFrame(4, FinalizadorEnter, Senha, 6); }, "FE 04 24 03 01 02 06 26 F0"},
      {"rtLerTeclado 12 digits", [] { return rtLerTecladoFrame(4, SemFinalizador, SemMascara, 12); },
       "FE 04 24 03 00 00 0C 2F F0"},
      {"rtEnviaMsg", [] { return rtEnviaMsgFrame(1, "BOM DIA         "); },
       "FE 01 11 10 42 4F 4D 20 44 49 41 20 20 20 20 20 20 20 20 20 0C F0"},
      {"rtEnviaMsg, short text filled to its length byte", [] { return rtEnviaMsgFrame(1, "BOM DIA"); },
       "FE 01 11 10 42 4F 4D 20 44 49 41 20 20 20 20 20 20 20 20 20 0C F0"},
      // Record buffer and status.
      {"baSolicitaStatus", [] { return frameWithoutPayload(5, commands::row("baSolicitaStatus")); },
       "FE 05 1F 00 1A F0"},
      {"baColetaEliminando", [] { return frameWithoutPayload(1, commands::row("baColetaEliminando")); },
       "FE 01 0F 00 0E F0"},
      {"baColetaMantendo", [] { return frameWithoutPayload(12, commands::row("baColetaMantendo")); },
       "FE 12 0E 00 1C F0"},
      {"baLimpaBufferColeta", [] { return frameWithoutPayload(32, commands::row("baLimpaBufferColeta")); },
       "FE 32 0B 00 39 F0"},
      // Cards and codes.
      {"baInsereCartao", [] { return baInsereCartaoFrame(1, "1234567890123456", AcessoLivre, 2, 5); },
       "FE 01 00 0B 12 34 56 78 90 12 34 56 09 20 05 4E F0"},
      {"baRetiraCartao", [] { return cardRemovalFrame(3, "0000000000123456"); },
       "FE 03 01 08 00 00 00 00 00 12 34 56 7A F0"},
      {"baLimpaProgramacao", [] { return baLimpaProgramacaoFrame(2, Feriados); }, "FE 02 02 01 03 02 F0"},
      {"baInsereCodAlternativo", [] { return baInsereCodAlternativoFrame(1, "123456", "0000000000000001"); },
       "FE 01 13 0B 12 34 56 00 00 00 00 00 00 00 01 68 F0"},
      {"baRetiraCodAlternativo", [] { return baRetiraCodAlternativoFrame(7, "123456"); }, "FE 07 14 03 12 34 56 60 F0"},
      // Schedules and holidays.
      {"baAlteraTurno",
       [] {
         // The sixteen values are four windows of start hour, start minute, end hour, end minute.
         // Each takes one byte with its decimal digits as hex digits, so 17 and 30 go out as 17
         // 30. With the shift number in front the length is 17, hex 11.
         return baAlteraTurnoFrame(1, 3, {8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       "FE 01 08 11 03 08 00 12 00 13 00 17 30 00 00 00 00 00 00 00 00 35 F0"},
      {"baAlteraJornada",
       [] {
         // The days are given Monday first and Sunday last, but Sunday is sent first. So the final
         // 0 comes right after schedule number 02, then five 01 for Monday to Friday, then
         // Saturday's 02.
         return baAlteraJornadaFrame(1, 2, {1, 1, 1, 1, 1, 2, 0});
       },
       "FE 01 10 08 02 00 01 01 01 01 01 02 18 F0"},
      {"baProgramaSirene",
       [] {
         // After number, hour and minute come the packed bytes: 11 is Externo (1) with Sunday off
         // (1), 10 is Saturday off with Monday on, and the next 10 is the duration. The last two
         // bytes hold Tuesday to Friday, all on. A set bit means off, since Ligado is 0 and
         // Desligado is 1.
         return baProgramaSireneFrame(1, 1, 12, 0, Externo, 10,
                                      {Ligado, Ligado, Ligado, Ligado, Ligado, Desligado, Desligado});
       },
       "FE 01 09 08 01 12 00 11 10 10 00 00 02 F0"},
      {"baProgramaContadorAcesso", [] { return baProgramaContadorAcessoFrame(1, 0, 5); }, "FE 01 16 02 00 05 10 F0"},
      {"baProgramaHorarioVerao", [] { return baProgramaHorarioVeraoFrame(1, 15, 10, 20, 2); },
       "FE 01 1E 04 15 10 20 02 3C F0"},
      {"baProgramaHorarioVerao 5 Nov", [] { return baProgramaHorarioVeraoFrame(1, 5, 11, 21, 2); },
       "FE 01 1E 04 05 11 21 02 2C F0"},
      {"baAtualizaFeriados",
       [] {
         // Day comes before month in each pair, so {21, 4} is sent as 21 04.
         return baAtualizaFeriadosFrame(1, holidays({{1, 1}, {21, 4}, {25, 12}}));
       },
       expectedHolidays.c_str()},
      // Messages, actuation, sampling.
      {"baProgramaAmostragem", [] { return baProgramaAmostragemFrame(0, 5); }, "FE 00 1D 01 05 19 F0"},
      {"baProgramaAcionamento", [] { return baProgramaAcionamentoFrame(2, CatracaBidirecionalDepSensor, "0030"); },
       "FE 02 07 03 10 00 30 26 F0"},
      {"baProgramaMsg Funcao19", [] { return baProgramaMsgFrame(1, Funcao19, "                "); },
       "FE 01 06 11 99 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 0F F0"},
  };
  // The whole frame is compared as text, so a failure prints both byte strings, and a wrong length
  // or check byte shows up as well as a wrong field.
  for (const auto& c : cases) EXPECT_EQ(toHex(c.build()), c.frame) << c.name;
}

// Checks one payload byte per row, for values whose position or packing the whole frames leave
// open. Rows choose values that would land elsewhere, or look different, if two fields or two
// halves of a byte were swapped.
TEST(Frames, FieldPlacement) {
  // Single bytes that the examples do not show, by payload position (0-based).
  struct Placement {
    const char* name;
    std::function<std::string()> build;
    // Index within the payload: 0 is the byte right after the length byte.
    std::size_t byte;
    // An int, so that a mismatch is printed as a number and not as a character.
    int value;
  } cases[] = {
      {"NumeroMsg 15", [] { return baInsereCartaoFrame(1, "1234567890123456", AcessoLivre, 15, 5); }, 9, 0xF0},
      {"Jornada 12", [] { return baInsereCartaoFrame(1, "1234567890123456", AcessoLivre, 0, 12); }, 10, 0x12},
      {"AcessoNaoPermitido", [] { return baInsereCartaoFrame(1, "1234567890123456", AcessoNaoPermitido, 0, 1); }, 8,
       0x00},
      {"NumeroMsg 2^28 shifts out", [] { return baInsereCartaoFrame(1, "1234567890123456", AcessoLivre, 1 << 28, 1); },
       9, 0x00},
      {"Funcao19", [] { return baProgramaMsgFrame(1, Funcao19, std::string(16, 'x')); }, 0, 0x99},
      {"BloqueioLista", [] { return baProgramaMsgFrame(1, BloqueioLista, std::string(16, 'x')); }, 0, 0x10},
      {"Sirene Auxiliar/Domingo Desligado",
       [] {
         // The siren type fills the high half of byte 3 and Sunday the low half: Auxiliar (2) with
         // Sunday off (1) gives 21.
         return baProgramaSireneFrame(1, 1, 0, 0, Auxiliar, 1, {0, 0, 0, 0, 0, 0, Desligado});
       },
       3, 0x21},
      {"Sirene Sabado high, Segunda low",
       [] {
         // Only Monday is off here. It shares byte 4 with Saturday and sits in the low half, so
         // the byte is 01; Saturday off alone would give 10.
         return baProgramaSireneFrame(1, 1, 0, 0, Interno, 1, {Desligado, 0, 0, 0, 0, 0, 0});
       },
       4, 0x01},
      {"Sirene Terca high",
       [] {
         // Tuesday takes the high half of byte 6, because byte 5 between the day bytes holds the
         // duration.
         return baProgramaSireneFrame(1, 1, 0, 0, Interno, 1, {0, 1, 0, 0, 0, 0, 0});
       },
       6, 0x10},
      {"Sirene Sexta low",
       [] {
         return baProgramaSireneFrame(1, 1, 0, 0, Interno, 1, {0, 0, 0, 0, 1, 0, 0});
       },
       7, 0x01},
      {"Jornada Sunday second",
       [] {
         // Seven different codes show which day lands where: the last argument, Sunday's 7, must
         // follow the schedule number directly.
         return baAlteraJornadaFrame(1, 9, {1, 2, 3, 4, 5, 6, 7});
       },
       1, 0x07},
      {"Jornada Saturday last",
       [] {
         // Same call, other end of the payload: Saturday's 6 is the last byte, since Sunday has
         // moved to the front.
         return baAlteraJornadaFrame(1, 9, {1, 2, 3, 4, 5, 6, 7});
       },
       7, 0x06},
      {"Turno 07:05",
       [] {
         return baAlteraTurnoFrame(1, 1, {7, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       1, 0x07},
      {"Verao day 1", [] { return baProgramaHorarioVeraoFrame(1, 5, 10, 1, 2); }, 2, 0x01},
      {"baProgramaAcionamento 10", [] { return baProgramaAcionamentoFrame(1, CatracaBidirecionalDepSensor, "0000"); },
       0, 0x10},
  };
  // The 4 skips FE, address, function and length. at() throws on a frame that is too short instead
  // of reading past it, and the cast is needed because char may be signed: F0 would then read as
  // -16 and never equal 240.
  for (const auto& c : cases) EXPECT_EQ(static_cast<unsigned char>(c.build().at(4 + c.byte)), c.value) << c.name;
}

TEST(Frames, DigitFieldsOfAnotherShapeFail) {
  // Every digit field takes exactly the digits its length byte counts; the
  // message names the field and never repeats a password.
  struct Failure {
    const char* name;
    // The returned frame is dropped; these calls are made for the exception they throw.
    std::function<void()> build;
    // Only this part of the message is required, so the wording around it may change without
    // breaking the row.
    const char* excerpt;
  } cases[] = {
      {"card of 15", [] { cardRemovalFrame(1, "123456789012345"); },
       "card number (Cartao) must be 16 digits 0 to 9, not 15"},
      {"card of 17", [] { cardRemovalFrame(1, "12345678901234567"); }, "not 17 characters"},
      {"card of 30000", [] { cardRemovalFrame(1, std::string(30000, '1')); }, "not 30000 characters"},
      // Low nibbles of these characters would spell a whole frame in the payload.
      {"card frame inside a card", [] { cardRemovalFrame(1, "1234567890123456?>010;000:?0"); }, "not 28 characters"},
      {"frame nibbles at card length", [] { cardRemovalFrame(1, "12345678?>010;00"); }, "character 9 is not a digit"},
      {"card with a letter", [] { rtInsereCartaoFrame(1, "12AB567890123456", "123456"); },
       "character 3 is not a digit"},
      {"card with a NUL",
       [] {
         // The literal is split after the escape because \0 followed by 67 would be read as one
         // octal escape. The explicit length of 16 (4 digits, the NUL, 11 digits) keeps the string
         // from ending at the NUL, so the length is right and only character 5, counted from 1, is
         // wrong.
         baInsereCartaoFrame(1,
                             std::string("1234\0"
                                         "67890123456",
                                         16),
                             9, 0, 1);
       },
       "character 5 is a NUL byte"},
      {"empty password", [] { rtInsereCartaoFrame(1, "1234567890123456", ""); }, "password (Senha) must be 6 digits"},
      {"password with a colon", [] { rtInsereCartaoFrame(1, "1234567890123456", "12:456"); }, "Senha"},
      {"4-digit release password", [] { rtEnviaLiberacaoFrame(1, LiberaAcessoComSenha, "1234", "", NaoLibera); },
       "Senha"},
      {"15-digit release card",
       [] { rtEnviaLiberacaoFrame(1, LiberaAcessoRespNumCartao, "", "123456789012345", NaoLibera); }, "Cartao"},
      {"5-digit alternate code", [] { baRetiraCodAlternativoFrame(1, "12345"); },
       "alternate code (CodAlternativo) must be 6"},
      {"card after a good code", [] { baInsereCodAlternativoFrame(1, "123456", "1234"); }, "Cartao"},
      {"3-digit actuation time", [] { baProgramaAcionamentoFrame(2, 10, "003"); },
       "actuation time (tempoAcionamento) must be 4"},
      {"actuation time with a blank", [] { baProgramaAcionamentoFrame(2, 10, "0 30"); }, "character 2 is not a digit"},
      // Two-digit fields: a value whose decimal text is not two digits.
      {"hour 123", [] { baProgramaContadorAcessoFrame(1, 123, 5); },
       "access counter hour (Hora) 123 is not two digits"},
      {"hour -5", [] { baProgramaContadorAcessoFrame(1, -5, 0); }, "(Hora) -5"},
      {"siren minute 100", [] { baProgramaSireneFrame(1, 1, 12, 100, 0, 1, {}); }, "siren minute (minutoToque) 100"},
      {"shift end minute of window 3",
       [] {
         // Index 11 is the last value of the third group of four, hence the end minute of window
         // 3.
         baAlteraTurnoFrame(1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0});
       },
       "end minute (fMinuto3) of window 3"},
      {"daylight-saving end month", [] { baProgramaHorarioVeraoFrame(1, 1, 10, 1, -1); }, "end month (mesFim) -1"},
      {"holiday day 100",
       [] {
         // Entries are numbered from 1 in the message: the bad day is in the second pair and is
         // reported as holiday 2.
         baAtualizaFeriadosFrame(1, holidays({{1, 1}, {100, 1}}));
       },
       "holiday 2 day (Dia) 100"},
      {"holiday month INT32_MIN",
       [] {
         // The lowest 32-bit value has no positive counterpart, so a check that first took its
         // absolute value would overflow. It must be refused with error 5 like any other bad
         // month.
         baAtualizaFeriadosFrame(1, holidays({{1, INT32_MIN}}));
       },
       "holiday 1 month (Mes)"},
  };
  for (const auto& c : cases) {
    // Runs the builder and keeps the number and text of the RuntimeError, so both can be checked
    // for the same call.
    const auto t = test::thrown<RuntimeError>(c.build);
    EXPECT_EQ(t.number, 5) << c.name;
    EXPECT_NE(t.message.find(c.excerpt), std::string::npos) << c.name << ": " << t.message;
  }
  // A 31st holiday is never sent, so never checked.
  auto list = holidays({});
  // Index 30 is the 31st entry. The same day of 100 in an earlier entry is refused, as the
  // "holiday day 100" row shows.
  list[30] = {100, 100};
  EXPECT_NO_THROW(baAtualizaFeriadosFrame(1, list));
  // A password of the wrong shape is not quoted back.
  try {
    // Five digits are one short of a password, and 98765 occurs nowhere in the card number, so
    // finding it in the message could only mean the password was quoted.
    rtInsereCartaoFrame(1, "1234567890123456", "98765");
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).find("98765"), std::string::npos);
  }
}

TEST(Frames, HolidayList) {
  // Eleven characters are the first four bytes in hex. The length stays 3C even for an empty list.
  EXPECT_EQ(toHex(baAtualizaFeriadosFrame(0, holidays({}))).substr(0, 11), "FE 00 04 3C");
  auto one = baAtualizaFeriadosFrame(1, holidays({{7, 9}}));
  // Three bytes from the start of the payload: the one entry, then the day of the second, which
  // must be zero.
  EXPECT_EQ(toHex(one.substr(4, 3)), "07 09 00");
  std::array<std::pair<int32_t, int32_t>, 31> full{};
  // Gives every entry its own day and keeps months within 1 to 12. Index 29 becomes day 30, month
  // 1 + 29 % 12 = 6.
  for (int i = 0; i < 31; ++i) full[static_cast<std::size_t>(i)] = {i + 1, 1 + i % 12};
  auto thirty = baAtualizaFeriadosFrame(1, full);
  // Four bytes of header, sixty of payload, the check byte and F0.
  ASSERT_EQ(thirty.size(), 66u);
  // Offset 58 is 29 entries of two bytes, so this reads the last entry sent.
  EXPECT_EQ(toHex(thirty.substr(4 + 58, 2)), "30 06");  // entry 30 is the 31st and is never sent
}

// Values that don't fit their field raise error 5; those that overflow 32-bit arithmetic on the
// way raise 6. Fields that keep decimal digits as hex digits run out at 160, where sixteen tens
// times 16 is 256, while plain binary ones run out at 256. NumeroMsg has only half a byte, so 16
// is already too large.
TEST(Frames, UnencodableValuesFail) {
  struct Failure {
    const char* name;
    std::function<void()> build;
    int error;
  } cases[] = {
      {"address 160", [] { rtTipoAcionamentoFrame(160, 0); }, 5},
      {"address -1", [] { cardRemovalFrame(-1, "1"); }, 5},
      {"address 2^31-1", [] { protocol::bareFrame(INT32_MAX, 15); }, 6},
      {"beep 256", [] { rtEnviaSinalSonoroFrame(1, 256); }, 5},
      {"beep -2", [] { rtEnviaSinalSonoroFrame(1, -2); }, 5},
      {"direction -2", [] { rtEnviaLiberacaoFrame(1, 1, "", "", -2); }, 5},
      {"direction 256", [] { rtEnviaLiberacaoFrame(1, 1, "", "", 256); }, 5},
      {"release kind 256", [] { rtEnviaLiberacaoFrame(1, 256, "", "", -1); }, 5},
      {"card digits 256",
       [] {
         rtParametrosFrame(1, {0, 0, 0, 0, 0, 0, 256});
       },
       5},
      {"keypad digits 256", [] { rtLerTecladoFrame(1, 0, 0, 256); }, 5},
      {"NumeroMsg 16", [] { baInsereCartaoFrame(1, "1234567890123456", 0, 16, 1); }, 5},
      {"NumeroMsg -1", [] { baInsereCartaoFrame(1, "1234567890123456", 0, -1, 1); }, 5},
      {"Limite 256", [] { baInsereCartaoFrame(1, "1234567890123456", 256, 0, 1); }, 5},
      {"Jornada 160", [] { baInsereCartaoFrame(1, "1234567890123456", 0, 0, 160); }, 5},
      {"Lista -2", [] { baLimpaProgramacaoFrame(1, -2); }, 5},
      {"Amostragem 256", [] { baProgramaAmostragemFrame(1, 256); }, 5},
      {"siren type 16", [] { baProgramaSireneFrame(1, 1, 0, 0, 16, 1, {}); }, 5},
      {"siren day 16 under 15",
       [] {
         // Saturday's 15 in the high half is 240, and Monday's 16 added to it makes 256, one more
         // than a byte holds.
         baProgramaSireneFrame(1, 1, 0, 0, 0, 1, {16, 0, 0, 0, 0, 15, 0});
       },
       5},
      {"siren type overflow",
       [] {
         // 0x7FFFFFF times 16 still fits in 32 bits, but adding INT32_MAX for Sunday doesn't, so
         // this is error 6 and not 5.
         baProgramaSireneFrame(1, 1, 0, 0, 0x7FFFFFF, 1, {0, 0, 0, 0, 0, 0, INT32_MAX});
       },
       6},
      {"siren duration 160", [] { baProgramaSireneFrame(1, 1, 0, 0, 0, 160, {}); }, 5},
      {"schedule code -1",
       [] {
         baAlteraJornadaFrame(1, 1, {0, 0, 0, -1, 0, 0, 0});
       },
       5},
      {"message number 160", [] { baProgramaMsgFrame(1, 160, ""); }, 5},
  };
  for (const auto& c : cases) {
    // Only the number is compared here; the message texts are covered by
    // DigitFieldsOfAnotherShapeFail.
    EXPECT_EQ(test::errorOf<RuntimeError>(c.build), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vorn::commands
