#pragma once
// The clock-setting payload (seven bytes of date and time) and the
// conversion of the host's date argument into the instant it names.

#include <cstdint>
#include <optional>
#include <string>

#include <vorn/cVornDll.hpp>

#include "protocol/frame.hpp"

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

// Appends the seven date-time bytes: day, month, year (weekday*16 + years
// since leap) hour, minute, second. Raises 5 for a year outside 2000..2159.
void AnexaDataHora(Quadro& q, const Instante& t);

}  // namespace vorn::protocol
