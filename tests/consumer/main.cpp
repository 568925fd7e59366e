// Uses the installed headers and library: the version, a component, an error.
#include <cstring>
#include <iostream>

#include <vorn/vorn.h>
#include <vorn/cVornDll.hpp>

int main() {
  if (std::strcmp(vorn::version(), VORN_VERSION) != 0) return 1;
  vorn::cVornDll c;
  if (c.PortOpen()) return 2;
  try {
    c.chegaramDadosRelogio(33);
    return 3;
  } catch (const vorn::RuntimeError& e) {
    if (e.number() != 9) return 4;
  }
  vorn_t* v = vorn_new();
  int32_t r = -1;
  if (vorn_chegaramDadosRelogio(v, 0, &r) != 0 || r != 0) return 5;
  vorn_free(v);
  std::cout << "vorn " << vorn::version() << " ok\n";
  return 0;
}
