// Send and wait: the attempts, the DTR direction sequence, the reply time-out.

#include <vorn/event_loop.hpp>

#include "component/component_state.hpp"
#include "protocol/frame.hpp"

namespace vorn {

void cVornDll::Estado::executa(std::string quadro, int32_t Relogio, std::optional<int32_t> intervalo,
                               int32_t tipoComando, bool tentativaUnica) {
  auto& tx = transacao();
  ComandoAtual = std::move(quadro);
  // What is still in the buffer arrived before this frame went out, so it
  // cannot be its reply: a stale frame taken as the answer would report
  // another exchange's record as this one's.
  BufferRecepcao.esvazia(tx.analisador);
  tx.RelogioAtual = Relogio;
  if (intervalo) tmTimeoutResposta->Interval(*intervalo);
  tx.TipoComando = tipoComando;
  EnviaComando(std::string(ComandoAtual), tentativaUnica ? -1 : 0);
  tx.analisador.QuadroIniciado = 0;
}

void cVornDll::Estado::esperaGuarda(int32_t intervalo) {
  tmDTR->Interval(intervalo);
  tmDTR->Enabled(true);
  auto& loop = EventLoop::current();
  while (tmDTR->Enabled()) loop.runOne();
}

void cVornDll::Estado::EnviaComando(const std::string& Quadro, int16_t TentativaUnica) {
  auto& tx = transacao();
  auto& loop = EventLoop::current();
  const int tentativas = TentativaUnica != 0 ? 1 : 3;

  // No time-out outlives the command, whichever way it ends.
  struct ParaTimers {
    Estado& e;
    ~ParaTimers() {
      e.tmTimeoutResposta->Enabled(false);
      e.tmLimiteResposta->Enabled(false);
    }
  } paraTimers{*this};

  // Bytes of the largest reply at 12 bits each (8 data, parity, 2 stop), in ms.
  const int32_t tempoMaiorResposta =
      static_cast<int32_t>((static_cast<int64_t>(protocol::MaiorQuadro) * 12 * 1000 + BaudLinha - 1) / BaudLinha);

  RespostaOK = 0;
  for (int tentativa = 1; tentativa <= tentativas && RespostaOK == 0; ++tentativa) {
    // A device that closed itself after losing the line ends the command;
    // the next command meets the closed port.
    if (tentativa > 1 && !PortaSerial->PortOpen()) return;

    // Each attempt starts clean, before anything goes out, so that a reply
    // handled during the receive guard counts.
    tmTimeoutResposta->Enabled(false);
    tmLimiteResposta->Enabled(false);
    TimeoutResposta = 0;
    tx.FalhaComunicacao = 0;
    RespostaOK = 0;

    if (TipoComunicacao == 1) {
      setLinhaDTR(-1);
      esperaGuarda(TempoDTRTx);
    }
    PortaSerial->Output(Quadro);
    if (TipoComunicacao == 1) {
      // DTR drops only once the frame has left the UART.
      PortaSerial->drain();
      setLinhaDTR(0);
      esperaGuarda(TempoDTRRx);
    }

    tmTimeoutResposta->Enabled(true);
    // A reply that starts stops the time-out; this bounds one that never ends.
    tmLimiteResposta->Interval(tmTimeoutResposta->Interval() + tempoMaiorResposta);
    tmLimiteResposta->Enabled(true);

    while (RespostaOK == 0 && TimeoutResposta == 0 && tx.FalhaComunicacao == 0) loop.runOne();
  }
}

void cVornDll::Estado::PortaSerial_OnComm() {
  try {
    if (PortaSerial->CommEvent() == comm_event::Received) {
      tmTimeoutResposta->Enabled(false);
      if (PortaSerial->InBufferCount() > 0) {
        std::string texto = PortaSerial->Input();
        TrataRecepcao(texto);
      }
    } else {
      transacao().FalhaComunicacao = -1;
    }
  } catch (...) {
    // Nothing raised inside a serial event reaches the host.
  }
}

void cVornDll::Estado::tmTimeoutResposta_Timer() {
  tmTimeoutResposta->Enabled(false);
  tmLimiteResposta->Enabled(false);
  TimeoutResposta = -1;
  auto& tx = transacao();
  if (tx.RelogioAtual >= 0 && tx.RelogioAtual < QuantidadeRelogios)
    Relogios[static_cast<std::size_t>(tx.RelogioAtual)].Resposta = Erro;
}

void cVornDll::Estado::tmLimiteResposta_Timer() {
  tmTimeoutResposta_Timer();
  // A frame begun this long ago will never be finished: the terminal that
  // sent it has stopped. Dropped, it cannot swallow the next reply.
  BufferRecepcao.esvazia(transacao().analisador);
}

}  // namespace vorn
