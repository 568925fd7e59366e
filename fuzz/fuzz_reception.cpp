// Reply reception: arbitrary bytes in arbitrary pieces, as serial events,
// while a command of any kind is in flight for any address.
//
// Invariants: the buffer stays bounded; only the entry of the clock being
// talked to is written; a reply is taken (RespostaOK) only if a frame with
// that address and a right checksum was really received.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "component/component_state.hpp"
#include "protocol/receive_buffer.hpp"
#include "sync_device.hpp"

namespace {

// An independent check: is there FE addr func len payload chk F0 for
// `relogio` anywhere in what was received?
bool temQuadroValido(const std::string& s, int32_t relogio) {
  for (std::size_t i = 0; i + 5 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) != 0xFE) continue;
    auto a = static_cast<unsigned char>(s[i + 1]);
    int h = a / 16, l = a % 16;
    int endereco = h > 9 ? 0 : l > 9 ? h : 10 * h + l;
    if (endereco != relogio) continue;
    std::size_t n = static_cast<unsigned char>(s[i + 3]);
    if (i + 5 + n >= s.size()) continue;
    unsigned char x = 0;
    for (std::size_t k = i + 1; k < i + 4 + n; ++k) x ^= static_cast<unsigned char>(s[k]);
    if (static_cast<unsigned char>(s[i + 4 + n]) == (x & 0x7F) && static_cast<unsigned char>(s[i + 5 + n]) == 0xF0)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  static vorn::cVornDll* c = new vorn::cVornDll(std::make_unique<vorn::fuzz::SyncDevice>());
  auto& e = vorn::detail::Acesso::estado(*c);
  auto& tx = vorn::transacao();

  // A fresh exchange.
  e.BufferRecepcao.esvazia(tx.analisador);
  e.RespostaOK = 0;
  tx.FalhaComunicacao = 0;
  tx.RelogioAtual = fdp.ConsumeIntegralInRange<int32_t>(-2, 40);
  tx.TipoComando = fdp.ConsumeIntegralInRange<int32_t>(0, 3);
  tx.analisador.QuadroIniciado = 0;
  for (auto& r : e.Relogios) r = vorn::EstadoRelogio{};

  std::string recebido;
  while (fdp.remaining_bytes() > 0) {
    auto pedaco = fdp.ConsumeRandomLengthString(64);
    if (pedaco.empty()) pedaco = fdp.ConsumeBytesAsString(1);
    recebido += pedaco;
    e.RespostaOK = 0;
    e.TrataRecepcao(pedaco);

    if (e.BufferRecepcao.conteudo().size() > vorn::protocol::BufferRecepcao::Limite + 64) std::abort();
    for (int32_t i = 0; i < vorn::QuantidadeRelogios; ++i)
      if (i != tx.RelogioAtual && (e.Relogios[static_cast<std::size_t>(i)].Resposta != vorn::Aguardando ||
                                   !e.Relogios[static_cast<std::size_t>(i)].Dados.empty()))
        std::abort();
    if (e.RespostaOK != 0) {
      if (!temQuadroValido(recebido, tx.RelogioAtual)) std::abort();
      recebido.clear();  // the buffer was emptied with it
    }
    // A command may end between pieces.
    if (fdp.ConsumeBool()) tx.analisador.QuadroIniciado = 0;
  }
  return 0;
}
