#pragma once
// The clock-setting frame (command 5, seven bytes of date and time) and the
// conversion of the host's date argument into the instant it names.

#include <cstdint>
#include <optional>
#include <string>

#include <vorn/cVornDll.hpp>

namespace vorn::protocol {

struct Instante {
  int32_t ano = 1899, mes = 12, dia = 30;
  int32_t diaSemana = 7;  // 1 = Sunday ... 7 = Saturday
  int32_t hora = 0, minuto = 0, segundo = 0;
};

// The instant a date argument names. Omitted: the host's present local date
// and time, read once. Raises 94 for Nulo, 13 for text that is no date, 6
// for a serial outside the automation date range.
Instante ConverteDataHora(const std::optional<DataHora>& Data);

// The instant from calendar fields, with its weekday.
Instante InstanteDe(int32_t ano, int32_t mes, int32_t dia, int32_t hora, int32_t minuto, int32_t segundo);

// FE addr 05 07 day month year (weekday*16 + years since leap) hour min sec
// checksum F0. Raises 5 for an address or year (2000..2159) it cannot encode.
std::string MontaAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data);

}  // namespace vorn::protocol
