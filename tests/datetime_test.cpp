// The clock-setting frame and the conversions of the date argument.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "protocol/datetime.hpp"
#include "support/hex.hpp"

namespace vorn::protocol {
namespace {

using namespace std::chrono;
using teste::paraHex;

local_seconds em(int a, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{a} / m / d} + hours{h} + minutes{mi} + seconds{s};
}

int erroDe(int32_t relogio, const std::optional<DataHora>& data) {
  try {
    MontaAtualizaData(relogio, data);
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

TEST(DateTimeFrame, Examples) {
  struct Caso {
    int relogio;
    local_seconds quando;
    const char* quadro;
  } casos[] = {
      {1, em(2008, 2, 29, 17, 5, 9), "FE 01 05 07 29 02 08 60 17 05 09 5B F0"},
      {32, em(2023, 7, 16, 8, 30, 0), "FE 32 05 07 16 07 23 13 08 30 00 29 F0"},
      {5, em(2000, 1, 1), "FE 05 05 07 01 01 00 70 00 00 00 77 F0"},
      {0, em(2099, 12, 31, 23, 59, 59), "FE 00 05 07 31 12 99 53 23 59 59 48 F0"},
  };
  for (const auto& c : casos) EXPECT_EQ(paraHex(MontaAtualizaData(c.relogio, DataHora{c.quando})), c.quadro);
}

TEST(DateTimeFrame, LeapPhaseAcrossTheCentury) {
  // Byte 7: weekday in the high nibble, years since the last leap year below.
  struct Caso {
    int ano;
    int fase;
    const char* ano_bcd;
  } casos[] = {{2100, 4, "A0"}, {2101, 5, "A1"}, {2103, 7, "A3"}, {2104, 0, "A4"}, {2159, 3, "F9"}};
  for (const auto& c : casos) {
    auto quadro = MontaAtualizaData(1, DataHora{em(c.ano, 3, 1)});
    EXPECT_EQ(static_cast<unsigned char>(quadro[7]) & 0x0F, c.fase) << c.ano;
    EXPECT_EQ(paraHex(quadro.substr(6, 1)), c.ano_bcd) << c.ano;
  }
}

TEST(DateTimeFrame, Failures) {
  EXPECT_EQ(erroDe(1, DataHora{em(1999, 12, 31)}), 5);
  EXPECT_EQ(erroDe(1, DataHora{em(2160, 1, 1)}), 5);
  EXPECT_EQ(erroDe(1, DataHora{Vazio{}}), 5);  // 30 December 1899
  EXPECT_EQ(erroDe(1, DataHora{Nulo{}}), 94);
  EXPECT_EQ(erroDe(1, DataHora{std::string("not a date")}), 13);
  EXPECT_EQ(erroDe(1, DataHora{std::string("")}), 13);
  EXPECT_EQ(erroDe(1, DataHora{std::string("2023-02-30")}), 13);
  EXPECT_EQ(erroDe(1, DataHora{std::string("17:05:09")}), 5);  // a time alone is dated 1899
  EXPECT_EQ(erroDe(160, DataHora{em(2008, 2, 29)}), 5);
  // The date is converted before the address is encoded.
  EXPECT_EQ(erroDe(160, DataHora{Nulo{}}), 94);
}

TEST(DateArgument, Conversions) {
  struct Caso {
    DataHora data;
    const char* esperado;  // day month year weekday hour minute second
  } casos[] = {
      {std::string("2008-02-29"), "29/2/2008 w6 00:00:00"},
      {std::string("2008-02-29 17:05:09"), "29/2/2008 w6 17:05:09"},
      {std::string(" 2008-02-29T17:05:09 "), "29/2/2008 w6 17:05:09"},
      {std::string("17:05:09"), "30/12/1899 w7 17:05:09"},
      {0.0, "30/12/1899 w7 00:00:00"},
      {39507.7118055556, "29/2/2008 w6 17:05:00"},
      {-1.25, "29/12/1899 w6 06:00:00"},
      {2.5, "1/1/1900 w2 12:00:00"},
      {DataHora{Vazio{}}, "30/12/1899 w7 00:00:00"},
  };
  for (const auto& c : casos) {
    Instante t = ConverteDataHora(c.data);
    char texto[64];
    std::snprintf(texto, sizeof texto, "%d/%d/%lld w%d %02d:%02d:%02d", t.dia, t.mes, static_cast<long long>(t.ano),
                  t.diaSemana, t.hora,
                  t.minuto, t.segundo);
    EXPECT_EQ(std::string(texto), c.esperado);
  }
  EXPECT_THROW(ConverteDataHora(DataHora{std::nan("")}), RuntimeError);
  EXPECT_THROW(ConverteDataHora(DataHora{1e12}), RuntimeError);
}

TEST(DateArgument, OmittedIsThePresentLocalTime) {
  // All seven fields come from one reading of the clock.
  for (int tentativa = 0; tentativa < 3; ++tentativa) {
    time_t antes = time(nullptr);
    Instante t = ConverteDataHora(std::nullopt);
    time_t depois = time(nullptr);
    if (antes != depois) continue;  // a second boundary: read again
    struct tm local {};
    localtime_r(&antes, &local);
    EXPECT_EQ(t.ano, local.tm_year + 1900);
    EXPECT_EQ(t.mes, local.tm_mon + 1);
    EXPECT_EQ(t.dia, local.tm_mday);
    EXPECT_EQ(t.diaSemana, local.tm_wday + 1);
    EXPECT_EQ(t.hora, local.tm_hour);
    EXPECT_EQ(t.minuto, local.tm_min);
    EXPECT_EQ(t.segundo, local.tm_sec);
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

// Runs `corpo` with LC_TIME set to `nome`, restoring the environment after.
template <class F>
void comLocale(const char* nome, F corpo) {
  const char* antigo = std::getenv("LC_ALL");
  std::string guardado = antigo ? antigo : "";
  setenv("LC_ALL", nome, 1);
  corpo();
  if (antigo) setenv("LC_ALL", guardado.c_str(), 1);
  else unsetenv("LC_ALL");
}

TEST(DateArgument, RegionalFormatOfTheCLocale) {
  comLocale("C", [] {
    Instante t = ConverteDataHora(DataHora{std::string("02/29/08 17:05:09")});
    EXPECT_EQ(t.dia, 29);
    EXPECT_EQ(t.mes, 2);
    EXPECT_EQ(t.ano, 2008);
    EXPECT_EQ(t.hora, 17);
  });
}

TEST(DateArgument, RegionalFormatOfABrazilianLocale) {
  // Build the locale in a private directory, so that the machine's own
  // configuration is left alone.
  namespace fs = std::filesystem;
  if (std::system("command -v localedef >/dev/null 2>&1") != 0) GTEST_SKIP() << "localedef is not installed";
  fs::path dir = fs::temp_directory_path() / "vorn-locale-test";
  fs::create_directories(dir);
  std::string cmd = "localedef -i pt_BR -f UTF-8 " + (dir / "pt_BR.UTF-8").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 && !fs::exists(dir / "pt_BR.UTF-8"))
    GTEST_SKIP() << "the pt_BR locale sources are not installed";
  setenv("LOCPATH", dir.c_str(), 1);
  comLocale("pt_BR.UTF-8", [] {
    Instante t = ConverteDataHora(DataHora{std::string("29/02/2008 17:05:09")});
    EXPECT_EQ(t.dia, 29);
    EXPECT_EQ(t.mes, 2);
    EXPECT_EQ(t.ano, 2008);
    EXPECT_EQ(t.segundo, 9);
    EXPECT_EQ(paraHex(MontaAtualizaData(1, DataHora{std::string("29/02/2008 17:05:09")})),
              "FE 01 05 07 29 02 08 60 17 05 09 5B F0");
  });
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace vorn::protocol
