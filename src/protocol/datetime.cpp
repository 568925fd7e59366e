#include "protocol/datetime.hpp"

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"

namespace vorn::protocol {

void AnexaDataHora(Quadro& q, const Instante& t) {
  // The year byte is NumeroParaBCD(year - 2000): 2000..2099 as BCD,
  // 2100..2159 as 0xA0..0xF9; no other year has a byte.
  if (t.ano < 2000 || t.ano > 2159)
    argumentoInvalido("year " + std::to_string(t.ano) + " cannot be sent (2000 to 2159)");
  const auto ano = static_cast<int32_t>(t.ano);
  const char fase = static_cast<char>(AnosDesdeBissexto(ano) + DeslocaEsquerda(t.diaSemana, 4));
  q << NumeroParaBCD(t.dia, "day") << NumeroParaBCD(t.mes, "month") << NumeroParaBCD(ano - 2000, "year (from 2000)")
    << fase << NumeroParaBCD(t.hora, "hour") << NumeroParaBCD(t.minuto, "minute") << NumeroParaBCD(t.segundo, "second");
}

}  // namespace vorn::protocol
