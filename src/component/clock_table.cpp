#include "component/clock_table.hpp"

#include <utility>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"

namespace vorn {

int32_t ClassificaResposta(int32_t funcao, int32_t tipoComando) {
  switch (funcao) {
    case 0:
      if (tipoComando == ComandoStatus) return MensagemStatus;
      if (tipoComando == ComandoColeta) return MensagemTemDados;
      break;
    case 14:
      if (tipoComando == ComandoConfirmado) return MensagemErro;
      break;
    case 15:
      if (tipoComando == ComandoColeta) return MensagemNaoTemDados;
      if (tipoComando == ComandoConfirmado) return MensagemOK;
      break;
    default: break;
  }
  return MensagemDesconhecida;
}

EstadoRelogio& ClockTable::at(int32_t clock) { return const_cast<EstadoRelogio&>(std::as_const(*this).at(clock)); }

const EstadoRelogio& ClockTable::at(int32_t clock) const {
  if (clock < 0 || clock >= QuantidadeRelogios)
    protocol::fail(errc::SubscriptOutOfRange,
                   "subscript out of range: clock " + std::to_string(clock) + " is not 0 to 32");
  return entries_[static_cast<std::size_t>(clock)];
}

void ClockTable::record(int32_t clock, int32_t kind, const Outcome& what) {
  if (clock < 0 || clock >= QuantidadeRelogios) return;
  auto& e = entries_[static_cast<std::size_t>(clock)];
  struct Writer {
    EstadoRelogio& e;
    int32_t kind;
    void operator()(const outcome::Reply& r) const {
      e.Dados = protocol::nibbleDigits(r.payload);
      e.Funcao = ClassificaResposta(r.function, kind);
      e.Resposta = OK;
    }
    // The classification of the last valid reply stays; its data does not.
    void operator()(const outcome::Invalid&) const {
      e.Dados.clear();
      e.Resposta = Aguardando;
    }
    // Function and data of the last valid reply stay.
    void operator()(const outcome::TimedOut&) const { e.Resposta = Erro; }
  };
  std::visit(Writer{e, kind}, what);
}

}  // namespace vorn
