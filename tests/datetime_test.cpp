// The clock-setting frame and the conversions of the date argument.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/frames.hpp"
#include "protocol/datetime.hpp"
#include "support/hex.hpp"

namespace vorn::protocol {
namespace {

using namespace std::chrono;
using comandos::MontaAtualizaData;
using test::toHex;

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
  for (const auto& c : casos) EXPECT_EQ(toHex(MontaAtualizaData(c.relogio, DataHora{c.quando})), c.quadro);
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
    EXPECT_EQ(toHex(quadro.substr(6, 1)), c.ano_bcd) << c.ano;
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

TEST(DateArgument, LocalSecondsOfAnyYearAreExact) {
  // Against <chrono>'s own calendar wherever it holds the year.
  for (int64_t d = -11'000'000; d <= 11'000'000; d += 997) {
    const local_seconds t = local_days{days{d}} + hours{13} + minutes{7} + seconds{9};
    const year_month_day ymd{sys_days{days{d}}};
    const Instante i = ConverteDataHora(DataHora{t});
    ASSERT_EQ(i.ano, static_cast<int>(ymd.year())) << d;
    ASSERT_EQ(i.mes, static_cast<int32_t>(static_cast<unsigned>(ymd.month()))) << d;
    ASSERT_EQ(i.dia, static_cast<int32_t>(static_cast<unsigned>(ymd.day()))) << d;
    ASSERT_EQ(i.diaSemana, static_cast<int32_t>(weekday{sys_days{days{d}}}.c_encoding()) + 1) << d;
    ASSERT_EQ(i.hora * 3600 + i.minuto * 60 + i.segundo, 13 * 3600 + 7 * 60 + 9) << d;
  }
  // Beyond it, no wrap: 164 cycles of 400 years after 19 July 1936 (a Sunday).
  Instante longe = ConverteDataHora(DataHora{local_seconds{local_days{year{1936} / 7 / 19} + days{146097 * 164}}});
  EXPECT_EQ(longe.ano, 67536);
  EXPECT_EQ(longe.mes, 7);
  EXPECT_EQ(longe.dia, 19);
  EXPECT_EQ(longe.diaSemana, 1);
  // The extremes of the type convert (the sanitizer build checks the arithmetic).
  for (local_seconds t : {local_seconds::min(), local_seconds::max(), local_seconds{seconds{-1}}}) {
    Instante i = ConverteDataHora(DataHora{t});
    EXPECT_TRUE(i.mes >= 1 && i.mes <= 12 && i.dia >= 1 && i.dia <= 31 && i.hora >= 0 && i.hora <= 23);
  }
  EXPECT_EQ(ConverteDataHora(DataHora{local_seconds{seconds{-1}}}).ano, 1969);
}

// Runs `corpo` with the environment variable `nome` set to `valor` (unset for
// nullptr), restoring it after.
template <class F>
void comVariavel(const char* nome, const char* valor, F corpo) {
  const char* antigo = std::getenv(nome);
  const std::optional<std::string> guardado = antigo ? std::optional<std::string>(antigo) : std::nullopt;
  if (valor) setenv(nome, valor, 1);
  else unsetenv(nome);
  tzset();
  corpo();
  if (guardado) setenv(nome, guardado->c_str(), 1);
  else unsetenv(nome);
  tzset();
}

std::string comoTexto(const Instante& t) {
  char texto[64];
  std::snprintf(texto, sizeof texto, "%d/%d/%lld %02d:%02d:%02d", t.dia, t.mes, static_cast<long long>(t.ano),
                t.hora, t.minuto, t.segundo);
  return texto;
}

TEST(DateArgument, IsoWithAZoneIsConvertedToLocalTime) {
  // A zone three hours behind UTC, with no summer time, named in POSIX form
  // so that no time-zone database is needed.
  comVariavel("TZ", "BRT3", [] {
    struct Caso {
      const char* texto;
      const char* local;
    } casos[] = {
        {"2023-07-16T11:30:00Z", "16/7/2023 08:30:00"},
        {"2023-07-16t11:30z", "16/7/2023 08:30:00"},
        {"2023-07-16T13:30:00+02:00", "16/7/2023 08:30:00"},
        {"2023-07-16 06:30:00-0500", "16/7/2023 08:30:00"},
        {"2023-07-16T08:30-03", "16/7/2023 08:30:00"},
        {"2023-07-16T11:30:00.999Z", "16/7/2023 08:30:00"},
        {"2023-07-16T01:00:00Z", "15/7/2023 22:00:00"},
        {"2023-07-16T08:30:05", "16/7/2023 08:30:05"},  // no zone: already local
        {"2023-07-16T08:30:05,5", "16/7/2023 08:30:05"},
    };
    for (const auto& c : casos) EXPECT_EQ(comoTexto(ConverteDataHora(DataHora{std::string(c.texto)})), c.local) << c.texto;
    for (const char* ruim : {"2023-07-16T08:30:00+2", "2023-07-16T08:30:00+02:60", "2023-07-16T08:30:00 Z",
                             "2023-07-16T08:30:00.", "2023-07-16T24:00:00Z", "2023-7-16", "2023-07-16TT08:30"}) {
      int erro = 0;
      try {
        ConverteDataHora(DataHora{std::string(ruim)});
      } catch (const RuntimeError& e) {
        erro = e.number();
      }
      EXPECT_EQ(erro, 13) << ruim;
    }
  });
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

// Builds locale `nome` (e.g. "nl_NL") into a private directory, so that the
// machine's own configuration is left alone; the directory, or nothing with
// the reason in `motivo` when no locale can be made here.
std::optional<std::filesystem::path> geraLocale(const char* nome, std::string& motivo) {
  namespace fs = std::filesystem;
  if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
    motivo = "localedef is not installed";
    return std::nullopt;
  }
  fs::path dir = fs::temp_directory_path() / "vorn-locale-test";
  fs::create_directories(dir);
  const fs::path alvo = dir / (std::string(nome) + ".UTF-8");
  std::string cmd = "localedef -i " + std::string(nome) + " -f UTF-8 " + alvo.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 && !fs::exists(alvo / "LC_TIME")) {
    motivo = std::string("the ") + nome + " locale sources are not installed";
    return std::nullopt;
  }
  return dir;
}

TEST(DateArgument, RegionalFormatOfABrazilianLocale) {
  std::string motivo;
  auto dir = geraLocale("pt_BR", motivo);
  if (!dir) GTEST_SKIP() << motivo;
  comVariavel("LOCPATH", dir->c_str(), [] {
    comLocale("pt_BR.UTF-8", [] {
      Instante t = ConverteDataHora(DataHora{std::string("29/02/2008 17:05:09")});
      EXPECT_EQ(t.dia, 29);
      EXPECT_EQ(t.mes, 2);
      EXPECT_EQ(t.ano, 2008);
      EXPECT_EQ(t.segundo, 9);
      EXPECT_EQ(toHex(MontaAtualizaData(1, DataHora{std::string("29/02/2008 17:05:09")})),
                "FE 01 05 07 29 02 08 60 17 05 09 5B F0");
    });
  });
}

TEST(DateArgument, RegionalFormsComeBeforeIso) {
  std::string motivo;
  auto nl = geraLocale("nl_NL", motivo);
  auto us = nl ? geraLocale("en_US", motivo) : std::nullopt;
  if (!nl || !us) GTEST_SKIP() << motivo;
  struct Caso {
    const char* locale;
    const char* texto;
    const char* instante;
  } casos[] = {
      // nl_NL: "%d-%m-%y" and "%T". ISO would read 16-07-23 as the year 16.
      {"nl_NL.UTF-8", "16-07-23", "16/7/2023 00:00:00"},
      {"nl_NL.UTF-8", "16-07-23 08:30:15", "16/7/2023 08:30:15"},
      {"nl_NL.UTF-8", "16-07-23 08:30", "16/7/2023 08:30:00"},
      {"nl_NL.UTF-8", "2023-07-16 08:30", "16/7/2023 08:30:00"},  // ISO still, after the regional forms
      // en_US: "%m/%d/%Y" and "%r" (12-hour clock).
      {"en_US.UTF-8", "07/16/2023 08:30:15 PM", "16/7/2023 20:30:15"},
      {"en_US.UTF-8", "07/16/2023", "16/7/2023 00:00:00"},
      {"en_US.UTF-8", "2023-07-16T20:30:15", "16/7/2023 20:30:15"},
      {"C", "07/16/23 20:30:15", "16/7/2023 20:30:15"},
  };
  comVariavel("LOCPATH", nl->c_str(), [&] {
    for (const auto& c : casos)
      comLocale(c.locale, [&] {
        EXPECT_EQ(comoTexto(ConverteDataHora(DataHora{std::string(c.texto)})), c.instante) << c.locale << " " << c.texto;
      });
  });
}

TEST(DateArgument, TheLocaleIsLookedUpOncePerEnvironment) {
  comLocale("C", [] {
    ConverteDataHora(DataHora{std::string("2024-01-01")});
    const uint64_t antes = BuscasDeLocale();
    for (int i = 0; i < 1000; ++i) ConverteDataHora(DataHora{std::string("01/02/24 03:04:05")});
    EXPECT_EQ(BuscasDeLocale(), antes);
    comLocale("POSIX", [] { ConverteDataHora(DataHora{std::string("2024-01-01")}); });
    EXPECT_EQ(BuscasDeLocale(), antes + 1) << "a changed environment is looked up again";
  });
}

}  // namespace
}  // namespace vorn::protocol
