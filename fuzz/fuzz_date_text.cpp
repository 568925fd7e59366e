// The text form of the date argument: either a real instant, or error 13
// (error 5 for a text holding a NUL).

#include <chrono>
#include <cstdlib>
#include <string>

#include "protocol/datetime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string texto(reinterpret_cast<const char*>(data), size);
  try {
    auto t = vorn::protocol::ConverteDataHora(vorn::DataHora{texto});
    using namespace std::chrono;
    if (t.ano < -32767 || t.ano > 32767) std::abort();  // text names the years 0 to 9999 only
    year_month_day ymd{year{static_cast<int>(t.ano)}, month{static_cast<unsigned>(t.mes)}, day{static_cast<unsigned>(t.dia)}};
    if (!ymd.ok() || t.diaSemana < 1 || t.diaSemana > 7 || t.hora < 0 || t.hora > 23 || t.minuto < 0 ||
        t.minuto > 59 || t.segundo < 0 || t.segundo > 59)
      std::abort();
    if (static_cast<unsigned>(weekday{sys_days{ymd}}.c_encoding()) + 1 != static_cast<unsigned>(t.diaSemana))
      std::abort();
  } catch (const vorn::RuntimeError& e) {
    const bool nul = texto.find('\0') != std::string::npos;
    if (e.number() != (nul ? 5 : 13)) std::abort();
  }
  return 0;
}
