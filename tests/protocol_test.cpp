// Frame codec, numeric helpers, reply parser and display text: pure code.

#include <gtest/gtest.h>

#include <vorn/cVornDll.hpp>

#include "protocol/display_text.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"
#include "support/hex.hpp"

namespace vorn::protocol {
namespace {

using test::hex;
using test::toHex;
using test::reply;

int numeroDoErro(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

TEST(Codec, MontaQuadroExamples) {
  struct Caso {
    int relogio, comando;
    const char* quadro;
  } casos[] = {
      {5, 31, "FE 05 1F 00 1A F0"},
      {0, 14, "FE 00 0E 00 0E F0"},
      {32, 2, "FE 32 02 00 30 F0"},
      {12, 14, "FE 12 0E 00 1C F0"},
      {159, 0, "FE F9 00 00 79 F0"},
  };
  for (const auto& c : casos) EXPECT_EQ(toHex(MontaQuadro(c.relogio, c.comando)), c.quadro) << c.relogio;
}

TEST(Codec, ChecksumIsMaskedTo7Bits) {
  EXPECT_EQ(toHex(CalculaChecksum(hex("FE"))), "7E");
  EXPECT_EQ(toHex(CalculaChecksum(hex("05 1F 00"))), "1A");
  EXPECT_EQ(CalculaChecksum(""), std::string(1, '\0'));
  EXPECT_EQ(numeroDoErro([] { CalculaChecksum(std::string(32768, 'a')); }), 6);
  EXPECT_NO_THROW(CalculaChecksum(std::string(32767, 'a')));
}

TEST(Codec, NumeroParaBCD) {
  struct Caso {
    int32_t numero;
    int byte;  // -1: fails with `erro`
    int erro;
  } casos[] = {
      {0, 0x00, 0},    {7, 0x07, 0},    {32, 0x32, 0},    {45, 0x45, 0},        {99, 0x99, 0},
      {100, 0xA0, 0},  {150, 0xF0, 0},  {159, 0xF9, 0},   {160, -1, 5},         {-1, -1, 5},
      {-10, -1, 5},    {INT32_MAX, -1, 6}, {INT32_MIN, -1, 6}, {1000, -1, 5},
  };
  for (const auto& c : casos) {
    if (c.byte < 0) {
      EXPECT_EQ(numeroDoErro([&] { NumeroParaBCD(c.numero); }), c.erro) << c.numero;
    } else {
      EXPECT_EQ(static_cast<unsigned char>(NumeroParaBCD(c.numero)[0]), c.byte) << c.numero;
    }
  }
}

TEST(Codec, ErrorMessagesSayWhatWasWrong) {
  try {
    MontaQuadro(160, 1);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 5);
    EXPECT_NE(std::string(e.what()).find("clock address 160"), std::string::npos) << e.what();
  }
}

TEST(Codec, BCDParaDigitosIsNotHex) {
  EXPECT_EQ(BCDParaDigitos(hex("00 99 FF")), "0099??");
  EXPECT_EQ(BCDParaDigitos(hex("12 3A")), "123:");
  EXPECT_EQ(BCDParaDigitos(""), "");
}

TEST(Codec, WireForms) {
  EXPECT_EQ(ByteSimples(16, "x"), '\x10');
  EXPECT_EQ(numeroDoErro([] { ByteSimples(256, "x"); }), 5);
  EXPECT_EQ(numeroDoErro([] { ByteSimples(-2, "x"); }), 5);
  EXPECT_EQ(ByteOpcional(-1, "x"), "");
  EXPECT_EQ(ByteOpcional(1, "x"), "\x01");
  EXPECT_EQ(numeroDoErro([] { ByteOpcional(-2, "x"); }), 5);
  EXPECT_EQ(static_cast<unsigned char>(ParMeiosBytes(2, 1, "x")), 0x21);
  EXPECT_EQ(static_cast<unsigned char>(ParMeiosBytes(1, 1, "x")), 0x11);
  EXPECT_EQ(static_cast<unsigned char>(ParMeiosBytes(0, 16, "x")), 0x10);  // spills into the high half
  EXPECT_EQ(numeroDoErro([] { ParMeiosBytes(16, 0, "x"); }), 5);
  EXPECT_EQ(numeroDoErro([] { ParMeiosBytes(15, 16, "x"); }), 5);
  EXPECT_EQ(numeroDoErro([] { ParMeiosBytes(0x7FFFFFF, INT32_MAX, "x"); }), 6);
}

TEST(Util, DeslocaEsquerda) {
  EXPECT_EQ(DeslocaEsquerda(1, 4), 16);
  EXPECT_EQ(DeslocaEsquerda(15, 4), 240);
  EXPECT_EQ(DeslocaEsquerda(16, 4), 256);
  EXPECT_EQ(DeslocaEsquerda(-1, 4), -16);
  EXPECT_EQ(DeslocaEsquerda(1 << 27, 4), INT32_MIN);
  EXPECT_EQ(DeslocaEsquerda(1 << 28, 4), 0);
}

TEST(Util, LeapYears) {
  EXPECT_TRUE(AnoBissexto(2000));
  EXPECT_FALSE(AnoBissexto(1900));
  EXPECT_FALSE(AnoBissexto(2100));
  EXPECT_TRUE(AnoBissexto(2024));
  EXPECT_FALSE(AnoBissexto(2023));
  EXPECT_FALSE(AnoBissexto(40000));  // not a 16-bit year
  struct Caso {
    int ano, anos;
  } casos[] = {{2000, 0}, {2001, 1}, {2003, 3}, {1900, 4}, {2100, 4}, {2101, 5}, {2103, 7}, {2104, 0}};
  for (const auto& c : casos) EXPECT_EQ(AnosDesdeBissexto(c.ano), c.anos) << c.ano;
}

// --- The parser ------------------------------------------------------------

TEST(DisplayText, PadsCutsAndMapsToSingleBytes) {
  EXPECT_EQ(TextoDisplay(""), std::string(16, ' '));
  EXPECT_EQ(TextoDisplay("BOM DIA"), "BOM DIA         ");
  EXPECT_EQ(TextoDisplay("0123456789ABCDEF"), "0123456789ABCDEF");
  EXPECT_EQ(TextoDisplay("0123456789ABCDEFGHIJ"), "0123456789ABCDEF");
  EXPECT_EQ(toHex(TextoDisplay("SA\xC3\x8D" "DA")), "53 41 CD 44 41 20 20 20 20 20 20 20 20 20 20 20");
  // Sixteen accented characters are sixteen bytes.
  std::string acentos;
  for (int i = 0; i < 20; ++i) acentos += "\xC3\xA7";
  EXPECT_EQ(TextoDisplay(acentos), std::string(16, '\xE7'));
  // Not UTF-8: taken byte for byte.
  EXPECT_EQ(toHex(TextoDisplay("\xCD" "A")), "CD 41 20 20 20 20 20 20 20 20 20 20 20 20 20 20");
  EXPECT_EQ(numeroDoErro([] { TextoDisplay("\xE2\x82\xAC"); }), 5);  // the euro sign
}

TEST(DisplayText, OnlyTheSixteenCharactersSentAreReadEachByWhatItIs) {
  const std::string treze(13, 'a');
  struct Caso {
    const char* nome;
    std::string texto;
    const char* bytes;  // the last bytes of the 16, in hex
  } casos[] = {
      // A bad byte past the 16 changes nothing: á is still one byte.
      {"bad byte beyond", treze + "Ol\xC3\xA1" "\xFF", "4F 6C E1"},
      {"euro beyond", treze + "Ol\xC3\xA1" "\xE2\x82\xAC", "4F 6C E1"},
      {"NUL beyond", treze + "Ol\xC3\xA1" + std::string(1, '\0'), "4F 6C E1"},
      // A bad byte among the 16 is that one byte; its neighbours keep their form.
      {"ISO-8859-1 byte", treze + "\xE1" "\xC3\xA1" "!", "E1 E1 21"},
      {"lone lead byte", treze + "\xC3" "A" "\xC3\xA7", "C3 41 E7"},
      {"truncated sequence", treze + "\xE2\x82" "A", "E2 82 41"},
      {"overlong form", treze + "\xC0\xAF" "\xC3\xA9", "C0 AF E9"},
      {"surrogate", treze + "\xED\xA0\x80", "ED A0 80"},
  };
  for (const auto& c : casos) {
    const std::string bytes = TextoDisplay(c.texto);
    ASSERT_EQ(bytes.size(), 16u) << c.nome;
    EXPECT_EQ(bytes.substr(0, 13), treze) << c.nome;
    EXPECT_EQ(toHex(bytes.substr(13)), c.bytes) << c.nome;
  }
}

}  // namespace
}  // namespace vorn::protocol
