// Conversion of the host's date argument: a local date-time, an automation
// date serial, or text (ISO 8601 or the locale's own date and time format).

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "protocol/datetime.hpp"
#include "protocol/errors.hpp"

namespace vorn::protocol {
namespace {

using namespace std::chrono;

// Day 0 of the automation date serial.
constexpr sys_days BaseAutomacao = sys_days{year{1899} / December / 30};

Instante deDiasESegundos(sys_days diaCivil, int64_t segundosNoDia) {
  year_month_day ymd{diaCivil};
  weekday ds{diaCivil};
  Instante t;
  t.ano = static_cast<int>(ymd.year());
  t.mes = static_cast<int32_t>(static_cast<unsigned>(ymd.month()));
  t.dia = static_cast<int32_t>(static_cast<unsigned>(ymd.day()));
  t.diaSemana = static_cast<int32_t>(ds.c_encoding()) + 1;
  t.hora = static_cast<int32_t>(segundosNoDia / 3600);
  t.minuto = static_cast<int32_t>(segundosNoDia / 60 % 60);
  t.segundo = static_cast<int32_t>(segundosNoDia % 60);
  return t;
}

Instante deLocal(local_seconds instante) {
  auto dia = floor<days>(instante);
  auto resto = (instante - dia).count();
  return deDiasESegundos(sys_days{dia.time_since_epoch()}, resto);
}

Instante agora() {
  time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  return InstanteDe(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec);
}

// Automation serial: whole days from 30 December 1899, the fraction the time
// of day; for a negative serial the fraction still counts forward from the
// start of its day (-1.25 is 29 December 1899, 06:00).
Instante deSerial(double serial) {
  if (std::isnan(serial)) falha(errc::TypeMismatch, "type mismatch: the date serial is not a number");
  if (serial < -657434.0 || serial >= 2958466.0)
    estouro("date serial " + std::to_string(serial) + " lies outside the years 100 to 9999");
  double inteiro = std::trunc(serial);
  auto segundos = static_cast<int64_t>(std::llround(std::fabs(serial - inteiro) * 86400.0));
  auto dia = BaseAutomacao + days{static_cast<int64_t>(inteiro)};
  if (segundos >= 86400) {
    dia += days{1};
    segundos -= 86400;
  }
  return deDiasESegundos(dia, segundos);
}

std::string semBrancos(const std::string& s) {
  auto i = s.find_first_not_of(" \t");
  if (i == std::string::npos) return {};
  auto f = s.find_last_not_of(" \t");
  return s.substr(i, f - i + 1);
}

// Parses the whole text with one strptime format; fields it lacks keep the
// base date 30 December 1899 and midnight.
bool tenta(const std::string& texto, const char* formato, locale_t loc, Instante& saida) {
  struct tm campos {};
  campos.tm_year = 1899 - 1900;
  campos.tm_mon = 11;
  campos.tm_mday = 30;
  const char* fim = loc ? strptime_l(texto.c_str(), formato, &campos, loc) : strptime(texto.c_str(), formato, &campos);
  if (fim == nullptr || *fim != '\0') return false;
  year_month_day ymd{year{campos.tm_year + 1900}, month{static_cast<unsigned>(campos.tm_mon + 1)},
                     day{static_cast<unsigned>(campos.tm_mday)}};
  if (!ymd.ok() || campos.tm_hour > 23 || campos.tm_min > 59 || campos.tm_sec > 59) return false;
  saida = InstanteDe(campos.tm_year + 1900, campos.tm_mon + 1, campos.tm_mday, campos.tm_hour, campos.tm_min,
                     campos.tm_sec);
  return true;
}

Instante deTexto(const std::string& original) {
  const std::string texto = semBrancos(original);
  Instante t;
  static constexpr const char* iso[] = {
      "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M",
      "%Y-%m-%d",          "%H:%M:%S",          "%H:%M",
  };
  if (!texto.empty() && texto.find_first_of("0123456789") != std::string::npos) {
    for (const char* f : iso)
      if (tenta(texto, f, nullptr, t)) return t;

    // The host's regional format: the environment's LC_TIME.
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    if (loc != static_cast<locale_t>(nullptr)) {
      std::string data = nl_langinfo_l(D_FMT, loc);
      std::string hora = nl_langinfo_l(T_FMT, loc);
      const std::string formatos[] = {data + " " + hora, data + " %H:%M", data, hora, "%H:%M"};
      bool achou = false;
      for (const auto& f : formatos)
        if (!f.empty() && tenta(texto, f.c_str(), loc, t)) {
          achou = true;
          break;
        }
      freelocale(loc);
      if (achou) return t;
    }
  }
  falha(errc::TypeMismatch, "type mismatch: the text \"" + original + "\" is not a date or time");
}

}  // namespace

Instante InstanteDe(int32_t ano, int32_t mes, int32_t dia, int32_t hora, int32_t minuto, int32_t segundo) {
  sys_days d{year{ano} / month{static_cast<unsigned>(mes)} / day{static_cast<unsigned>(dia)}};
  return deDiasESegundos(d, int64_t{hora} * 3600 + minuto * 60 + segundo);
}

Instante ConverteDataHora(const std::optional<DataHora>& Data) {
  if (!Data) return agora();
  return std::visit(
      [](const auto& v) -> Instante {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Vazio>) {
          return deDiasESegundos(BaseAutomacao, 0);
        } else if constexpr (std::is_same_v<T, Nulo>) {
          falha(errc::InvalidUseOfNull, "invalid use of null: the date is null");
        } else if constexpr (std::is_same_v<T, local_seconds>) {
          return deLocal(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return deSerial(v);
        } else {
          return deTexto(v);
        }
      },
      *Data);
}

}  // namespace vorn::protocol
