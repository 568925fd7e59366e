#include "protocol/datetime.hpp"

#include "protocol/frame.hpp"
#include "protocol/util.hpp"

namespace vorn::protocol {

std::string MontaAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data) {
  const Instante t = ConverteDataHora(Data);
  const char fase = static_cast<char>(AnosDesdeBissexto(t.ano) + DeslocaEsquerda(t.diaSemana, 4));
  protocol::Quadro q(Relogio, 5, 7);
  q << NumeroParaBCD(t.dia, "day") << NumeroParaBCD(t.mes, "month") << NumeroParaBCD(t.ano - 2000, "year (from 2000)")
    << fase << NumeroParaBCD(t.hora, "hour") << NumeroParaBCD(t.minuto, "minute")
    << NumeroParaBCD(t.segundo, "second");
  return q.fecha();
}

}  // namespace vorn::protocol
