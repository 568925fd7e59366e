// Received text: accumulated, validated, classified into the clock table.

#include "component/component_state.hpp"
#include "protocol/frame.hpp"

namespace vorn {

void cVornDll::Estado::TrataRecepcao(const std::string& Texto) {
  auto& tx = transacao();
  if (!BufferRecepcao.acrescenta(Texto, tx.analisador)) return;

  const bool enderecoNaTabela = tx.RelogioAtual >= 0 && tx.RelogioAtual < QuantidadeRelogios;
  if (BufferRecepcao.valida(tx.analisador, tx.RelogioAtual) == -1) {
    // The parser accepts only frames from RelogioAtual. An address with no
    // table entry records nothing; the wait still ends.
    if (enderecoNaTabela) {
      auto& e = Relogios[static_cast<std::size_t>(tx.analisador.EnderecoRecebido)];
      e.Dados = protocol::BCDParaDigitos(tx.analisador.DadosRecebidos);
      e.Funcao = protocol::ClassificaResposta(tx.analisador.FuncaoRecebida, tx.TipoComando);
      e.Resposta = OK;
    }
    tx.FalhaComunicacao = 0;
    RespostaOK = -1;
    BufferRecepcao.esvazia(tx.analisador);
  } else {
    if (enderecoNaTabela) {
      auto& e = Relogios[static_cast<std::size_t>(tx.RelogioAtual)];
      e.Dados.clear();
      e.Resposta = Aguardando;
    }
    tx.FalhaComunicacao = -1;
    RespostaOK = 0;
  }
}

}  // namespace vorn
