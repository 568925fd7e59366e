#pragma once
// The clock-setting frame (command 5, seven bytes of date and time) and the
// conversion of the host's date argument into the instant it names.

#include <cstdint>
#include <optional>
#include <string>

#include <vorn/cVornDll.hpp>

namespace vorn::protocol {

struct Instante {
  int64_t ano = 1899;  // any year a local_seconds can name, far beyond what the frame can carry
  int32_t mes = 12, dia = 30;
  int32_t diaSemana = 7;  // 1 = Sunday ... 7 = Saturday
  int32_t hora = 0, minuto = 0, segundo = 0;
};

// The instant a date argument names. Omitted: the host's present local date
// and time, read once. Raises 94 for Nulo, 13 for text that is no date, 5
// for text holding a NUL, 6 for a serial outside the automation date range.
// Text is tried in the host's LC_TIME short date and time forms, then in
// ISO 8601 (see cVornDll.hpp for the forms).
Instante ConverteDataHora(const std::optional<DataHora>& Data);

// The instant from calendar fields (years 0 to 9999), with its weekday.
Instante InstanteDe(int64_t ano, int32_t mes, int32_t dia, int32_t hora, int32_t minuto, int32_t segundo);

// How many times this thread has looked up the host's LC_TIME.
uint64_t BuscasDeLocale();

// FE addr 05 07 day month year (weekday*16 + years since leap) hour min sec
// checksum F0. Raises 5 for an address or year (2000..2159) it cannot encode.
std::string MontaAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data);

}  // namespace vorn::protocol
