// Conversion of the host's date argument: a local date-time, an automation
// date serial, or text (the locale's short date and time forms, then
// ISO 8601).

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/datetime.hpp"
#include "protocol/errors.hpp"

namespace vorn::protocol {
namespace {

using namespace std::chrono;

// Day 0 of the automation date serial, 30 December 1899, in days from
// 1 January 1970.
constexpr int64_t BaseAutomacao = -25569;

// The proleptic Gregorian date of a day count from 1970-01-01, in 64-bit
// arithmetic: exact for every day a local_seconds can name, where the
// calendar types of <chrono> hold only the years -32767 to 32767 and wrap.
Instante deDias(int64_t dias, int64_t segundosNoDia) {
  const int64_t z = dias + 719468;  // from 1 March of the year 0
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Instante t;
  t.dia = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  t.mes = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  t.ano = yoe + era * 400 + (t.mes <= 2 ? 1 : 0);
  const int64_t ds = (dias % 7 + 11) % 7;  // 1970-01-01 was a Thursday; 0 = Sunday
  t.diaSemana = static_cast<int32_t>(ds) + 1;
  t.hora = static_cast<int32_t>(segundosNoDia / 3600);
  t.minuto = static_cast<int32_t>(segundosNoDia / 60 % 60);
  t.segundo = static_cast<int32_t>(segundosNoDia % 60);
  return t;
}

int64_t diasDe(int64_t ano, int32_t mes, int32_t dia) {
  return sys_days{year{static_cast<int>(ano)} / month{static_cast<unsigned>(mes)} / day{static_cast<unsigned>(dia)}}
      .time_since_epoch()
      .count();
}

Instante deLocal(local_seconds instante) {
  // Floor division on the count itself: no conversion that could overflow,
  // local_seconds::min() and max() included.
  const int64_t s = instante.time_since_epoch().count();
  int64_t dias = s / 86400;
  int64_t resto = s % 86400;
  if (resto < 0) {
    resto += 86400;
    --dias;
  }
  return deDias(dias, resto);
}

Instante agora() {
  time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  return InstanteDe(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Automation serial: whole days from 30 December 1899, the fraction the time
// of day; for a negative serial the fraction still counts forward from the
// start of its day (-1.25 is 29 December 1899, 06:00).
Instante deSerial(double serial) {
  if (std::isnan(serial)) falha(errc::TypeMismatch, "type mismatch: the date serial is not a number");
  // Also catches the infinities, before any conversion to an integer.
  if (!(serial >= -657434.0 && serial < 2958466.0))
    estouro("date serial " + std::to_string(serial) + " lies outside the years 100 to 9999");
  double inteiro = std::trunc(serial);
  auto segundos = static_cast<int64_t>(std::llround(std::fabs(serial - inteiro) * 86400.0));
  int64_t dia = BaseAutomacao + static_cast<int64_t>(inteiro);
  if (segundos >= 86400) {
    dia += 1;
    segundos -= 86400;
  }
  return deDias(dia, segundos);
}

// A whole-day serial, over the same days as the double form.
Instante deSerialInteiro(int64_t serial) {
  if (serial < -657434 || serial > 2958465)
    estouro("date serial " + std::to_string(serial) + " lies outside the years 100 to 9999");
  return deDias(BaseAutomacao + serial, 0);
}

// --- Text --------------------------------------------------------------------

// Longer texts are no date, whatever they hold: they are not parsed at all.
constexpr std::size_t MaiorTextoData = 256;

// The host's LC_TIME, looked up once per thread and per environment
// (LC_ALL, LC_TIME, LANG, LOCPATH): newlocale is costly and, with LOCPATH
// set, glibc never frees what it loads.
struct LocaleDoHost {
  std::string chave;
  locale_t loc = static_cast<locale_t>(nullptr);
  uint64_t buscas = 0;
  ~LocaleDoHost() {
    if (loc != static_cast<locale_t>(nullptr)) freelocale(loc);
  }
};

LocaleDoHost& cacheLocale() {
  thread_local LocaleDoHost cache;
  return cache;
}

locale_t localeDoHost() {
  auto& cache = cacheLocale();
  std::string chave;
  for (const char* nome : {"LC_ALL", "LC_TIME", "LANG", "LOCPATH"}) {
    const char* v = std::getenv(nome);
    chave += v ? v : "\x01";  // unset differs from empty
    chave += '\0';
  }
  if (cache.loc != static_cast<locale_t>(nullptr) && chave == cache.chave) return cache.loc;
  if (cache.loc != static_cast<locale_t>(nullptr)) freelocale(cache.loc);
  ++cache.buscas;
  cache.loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (cache.loc == static_cast<locale_t>(nullptr))
    cache.loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  cache.chave = std::move(chave);
  return cache.loc;
}

bool horaValida(int32_t h, int32_t mi, int32_t s) {
  return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

bool dataValida(int64_t a, int32_t m, int32_t d) {
  return a >= 0 && a <= 9999 &&
         year_month_day{year{static_cast<int>(a)}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

// A year written with one or two digits is read in the automation
// conversion's window: 00 to 29 are 2000 to 2029, 30 to 99 are 1930 to 1999.
// strptime would read it as the year itself under %Y (16/07/23 as the year
// 23) and in its own window under %y (30 as 2030).
int anoDoTexto(int valor, int digitos) {
  if (digitos > 2) return valor;
  return valor < 30 ? 2000 + valor : 1900 + valor;
}

// Where the format reads its year: the position of a plain %Y or %y, with %D
// and %F spelled out first so that the year they hold is found too.
struct FormatoComAno {
  std::string antes, depois;
  int maisDigitos = 0;  // 4 for %Y, 2 for %y; 0 when the format reads no year
};

FormatoComAno separaAno(std::string_view formato) {
  std::string f;
  for (std::size_t i = 0; i < formato.size(); ++i) {
    if (formato[i] == '%' && i + 1 < formato.size()) {
      const char c = formato[i + 1];
      if (c == 'D') f += "%m/%d/%y";
      else if (c == 'F') f += "%Y-%m-%d";
      else f.append(formato.substr(i, 2));
      ++i;
    } else {
      f += formato[i];
    }
  }
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (f[i + 1] == 'Y' || f[i + 1] == 'y') return {f.substr(0, i), f.substr(i + 2), f[i + 1] == 'Y' ? 4 : 2};
    ++i;  // %% and every other conversion, modifiers (%Ey, %Oy) included
  }
  return {std::move(f), {}, 0};
}

// The year at `p` as strptime reads a number (blanks skipped, then at most
// `maisDigitos` digits), in the window above when short; the text after it,
// or nullptr when no digit is there.
const char* leAno(const char* p, int maisDigitos, int& ano) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  int valor = 0, digitos = 0;
  for (; digitos < maisDigitos && *p >= '0' && *p <= '9'; ++digitos, ++p) valor = valor * 10 + (*p - '0');
  if (digitos == 0) return nullptr;
  ano = anoDoTexto(valor, digitos);
  return p;
}

// The whole text with one strptime format of the locale; fields the format
// lacks keep the base date 30 December 1899 and midnight. The year, when the
// format has one, is read here rather than by strptime (see anoDoTexto).
bool tentaLocale(const std::string& texto, const char* formato, locale_t loc, Instante& saida) {
  struct tm campos {};
  campos.tm_year = 1899 - 1900;
  campos.tm_mon = 11;
  campos.tm_mday = 30;
  const FormatoComAno partes = separaAno(formato);
  const char* fim = texto.c_str();
  if (!partes.antes.empty()) fim = strptime_l(fim, partes.antes.c_str(), &campos, loc);
  if (fim != nullptr && partes.maisDigitos > 0) {
    int ano = 0;
    fim = leAno(fim, partes.maisDigitos, ano);
    campos.tm_year = ano - 1900;
    if (fim != nullptr && !partes.depois.empty()) fim = strptime_l(fim, partes.depois.c_str(), &campos, loc);
  }
  if (fim == nullptr || *fim != '\0') return false;
  if (!dataValida(campos.tm_year + 1900, campos.tm_mon + 1, campos.tm_mday) ||
      !horaValida(campos.tm_hour, campos.tm_min, campos.tm_sec))
    return false;
  saida = InstanteDe(campos.tm_year + 1900, campos.tm_mon + 1, campos.tm_mday, campos.tm_hour, campos.tm_min,
                     campos.tm_sec);
  return true;
}

// A strict reader of fixed-width ISO 8601 fields.
struct Leitor {
  std::string_view t;
  std::size_t p = 0;
  bool fim() const { return p == t.size(); }
  bool ve(char c) const { return p < t.size() && t[p] == c; }
  bool pula(char c) {
    if (!ve(c)) return false;
    ++p;
    return true;
  }
  bool numero(int n, int32_t& v) {
    if (t.size() - p < static_cast<std::size_t>(n)) return false;
    v = 0;
    for (int i = 0; i < n; ++i, ++p) {
      if (t[p] < '0' || t[p] > '9') return false;
      v = v * 10 + (t[p] - '0');
    }
    return true;
  }
};

// YYYY-MM-DD, YYYY-MM-DD(T| )HH:MM[:SS[.fraction]][Z|+HH[:MM]|-HH[:MM]],
// HH:MM[:SS]. With Z or an offset, the instant is converted to local time.
bool tentaIso(std::string_view texto, Instante& saida) {
  Leitor l{texto};
  int32_t a = 0, m = 12, d = 30, h = 0, mi = 0, s = 0;
  bool temData = false;
  Leitor inicio = l;
  if (l.numero(4, a) && l.pula('-') && l.numero(2, m) && l.pula('-') && l.numero(2, d)) {
    temData = true;
    if (l.fim()) {
      if (!dataValida(a, m, d)) return false;
      saida = InstanteDe(a, m, d, 0, 0, 0);
      return true;
    }
    if (!(l.pula('T') || l.pula('t') || l.pula(' '))) return false;
  } else {
    l = inicio;
    a = 1899;
  }
  if (!(l.numero(2, h) && l.pula(':') && l.numero(2, mi))) return false;
  if (l.pula(':')) {
    if (!l.numero(2, s)) return false;
    if (l.pula('.') || l.pula(',')) {
      // A fraction of a second is read and dropped: the terminal counts whole seconds.
      int32_t digito;
      if (!l.numero(1, digito)) return false;
      while (l.numero(1, digito)) {
      }
    }
  }
  if (!horaValida(h, mi, s) || (temData && !dataValida(a, m, d))) return false;
  if (l.fim()) {
    saida = InstanteDe(a, m, d, h, mi, s);
    return true;
  }
  if (!temData) return false;  // a zone needs a date to say which day it is
  int64_t deslocamento = 0;
  if (!(l.pula('Z') || l.pula('z'))) {
    int sinal = l.pula('+') ? 1 : l.pula('-') ? -1 : 0;
    int32_t oh = 0, om = 0;
    if (sinal == 0 || !l.numero(2, oh)) return false;
    if (!l.fim()) {
      l.pula(':');
      if (!l.numero(2, om)) return false;
    }
    if (oh > 23 || om > 59) return false;
    deslocamento = sinal * (int64_t{oh} * 3600 + om * 60);
  }
  if (!l.fim()) return false;
  const time_t utc = static_cast<time_t>(diasDe(a, m, d) * 86400 + h * 3600 + mi * 60 + s - deslocamento);
  struct tm local {};
  if (localtime_r(&utc, &local) == nullptr) return false;
  saida = InstanteDe(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return true;
}

std::string_view semBrancos(std::string_view s) {
  auto i = s.find_first_not_of(" \t");
  if (i == std::string_view::npos) return {};
  auto f = s.find_last_not_of(" \t");
  return s.substr(i, f - i + 1);
}

[[noreturn]] void naoEData(std::string_view original) {
  // Quoted in part only: the text may be of any length.
  std::string citado(original.substr(0, 40));
  if (original.size() > 40) citado += "...";
  falha(errc::TypeMismatch, "type mismatch: the text \"" + citado + "\" is not a date or time");
}

Instante deTexto(const std::string& original) {
  // A NUL would end the text early for the parser: refused, not cut.
  if (std::memchr(original.data(), '\0', original.size()) != nullptr)
    argumentoInvalido("the date text (Data) holds a NUL byte");
  if (original.size() > MaiorTextoData) naoEData(original);
  const std::string texto(semBrancos(original));
  Instante t;
  if (!texto.empty()) {
    // The host's regional forms first: in a "%d-%m-%y" locale 16-07-23 is
    // 16 July 2023, not the year 16.
    if (locale_t loc = localeDoHost(); loc != static_cast<locale_t>(nullptr)) {
      const std::string data = nl_langinfo_l(D_FMT, loc);
      const std::string hora = nl_langinfo_l(T_FMT, loc);
      for (const std::string& f : {data + " " + hora, data + " %H:%M", data, hora})
        if (!f.empty() && f != " " && tentaLocale(texto, f.c_str(), loc, t)) return t;
    }
    if (tentaIso(texto, t)) return t;
  }
  naoEData(original);
}

}  // namespace

uint64_t BuscasDeLocale() { return cacheLocale().buscas; }

Instante InstanteDe(int64_t ano, int32_t mes, int32_t dia, int32_t hora, int32_t minuto, int32_t segundo) {
  return deDias(diasDe(ano, mes, dia), int64_t{hora} * 3600 + minuto * 60 + segundo);
}

Instante ConverteDataHora(const std::optional<DataHora>& Data) {
  if (!Data) return agora();
  return std::visit(
      [](const auto& v) -> Instante {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Vazio>) {
          return deDias(BaseAutomacao, 0);
        } else if constexpr (std::is_same_v<T, Nulo>) {
          falha(errc::InvalidUseOfNull, "invalid use of null: the date is null");
        } else if constexpr (std::is_same_v<T, local_seconds>) {
          return deLocal(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return deSerial(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return deSerialInteiro(v);
        } else {
          return deTexto(v);
        }
      },
      *Data);
}

}  // namespace vorn::protocol
