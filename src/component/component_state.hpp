#pragma once
// Internal: the state of a cVornDll instance and the per-thread state of the
// exchange in progress.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <vorn/cVornDll.hpp>

#include "protocol/receive_buffer.hpp"
#include "protocol/reply_parser.hpp"
#include "timers/lite_timer.hpp"

namespace vorn {

// One entry of the clock table.
struct EstadoRelogio {
  int32_t Funcao = MensagemStatus;
  std::string Dados;
  int16_t Resposta = Aguardando;
};

inline constexpr int32_t QuantidadeRelogios = 33;

// The exchange in progress, once per thread, shared by every instance on it:
// the host runs one command at a time per thread.
struct EstadoTransacao {
  int32_t RelogioAtual = 0;
  int32_t TipoComando = 0;  // 0 status request, 1 collection, 2 acknowledged command
  int16_t FalhaComunicacao = 0;
  protocol::Analisador analisador;  // QuadroIniciado and the parser's record
};
EstadoTransacao& transacao();

// Kinds of command (TipoComando).
inline constexpr int32_t ComandoStatus = 0;
inline constexpr int32_t ComandoColeta = 1;
inline constexpr int32_t ComandoConfirmado = 2;

struct __attribute__((visibility("hidden"))) cVornDll::Estado {
  explicit Estado(std::unique_ptr<SerialDevice> dispositivo);
  ~Estado();

  std::string ComandoAtual;
  int16_t TimeoutResposta = 0;
  int32_t TipoComunicacao = 0;
  int32_t TempoDTRTx = 5;
  int32_t TempoDTRRx = 5;
  int16_t RespostaOK = 0;
  protocol::BufferRecepcao BufferRecepcao;
  std::array<EstadoRelogio, QuantidadeRelogios> Relogios{};

  std::array<std::pair<int32_t, int32_t>, 31> ListaFeriados{};
  int32_t QtdFeriados = 0;

  // Baud rate of the open line, for the wire time of a reply.
  int32_t BaudLinha = 9600;

  std::unique_ptr<SerialDevice> PortaSerial;
  std::shared_ptr<timers::CLiteTimer> tmDTR;
  std::shared_ptr<timers::CLiteTimer> tmTimeoutResposta;
  // Ends an attempt whose reply started but never completed.
  std::shared_ptr<timers::CLiteTimer> tmLimiteResposta;

  // Line control.
  bool configuraPorta(const std::function<void()>& selecionaPorta, int32_t BaudRate, const std::string& Parity,
                      int32_t ByteSize, const std::string& StopBit);
  void setLinhaDTR(int16_t Ligada);
  void tmDTR_Timer();

  // The transaction.
  void executa(std::string quadro, int32_t Relogio, std::optional<int32_t> intervalo, int32_t tipoComando,
               bool tentativaUnica = false);
  void EnviaComando(const std::string& Quadro, int16_t TentativaUnica);
  void esperaGuarda(int32_t intervalo);
  void PortaSerial_OnComm();
  void tmTimeoutResposta_Timer();
  void tmLimiteResposta_Timer();
  void TrataRecepcao(const std::string& Texto);

  EstadoRelogio& entrada(int32_t Relogio);
};

namespace detail {
// Test access to an instance's state.
struct Acesso {
  static cVornDll::Estado& estado(cVornDll& c) { return *c.d_; }
};
}  // namespace detail

}  // namespace vorn
