// The line settings text: accepted settings are in range and read back the same.

#include <cstdlib>
#include <string>

#include "platform/serial_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string texto(reinterpret_cast<const char*>(data), size);
  auto c = vorn::platform::analisaSettings(texto);
  if (!c) return 0;
  if (c->baud < 1 || c->dados < 5 || c->dados > 8) std::abort();
  if (c->paridade != 'N' && c->paridade != 'E' && c->paridade != 'O' && c->paridade != 'M' && c->paridade != 'S')
    std::abort();
  if (c->parada10 != 10 && c->parada10 != 20 && !(c->parada10 == 15 && c->dados == 5)) std::abort();
  std::string volta = " " + std::to_string(c->baud) + "," + c->paridade + ", " + std::to_string(c->dados) + "," +
                      (c->parada10 == 10 ? "1" : c->parada10 == 20 ? "2" : "1.5");
  auto d = vorn::platform::analisaSettings(volta);
  if (!d || d->baud != c->baud || d->paridade != c->paridade || d->dados != c->dados || d->parada10 != c->parada10)
    std::abort();
  return 0;
}
