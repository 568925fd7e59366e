#include "protocol/util.hpp"

namespace vorn::protocol {

int32_t DeslocaEsquerda(int32_t valor, int16_t bits) {
  // Done on the unsigned pattern, so no signed product can overflow.
  auto padrao = static_cast<uint32_t>(valor) << bits;
  return static_cast<int32_t>(padrao);
}

bool AnoBissexto(int32_t ano) {
  // The year is read as a 16-bit number; one that does not fit is no leap year.
  if (ano < -32768 || ano > 32767) return false;
  return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
}

int32_t AnosDesdeBissexto(int32_t ano) {
  int32_t y = ano;
  // Below the 16-bit range no year counts as leap: stop there rather than
  // walk forever.
  while (!AnoBissexto(y) && y > -32768) --y;
  return ano - y;
}

}  // namespace vorn::protocol
