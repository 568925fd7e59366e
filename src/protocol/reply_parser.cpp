/*
 * Picks one clock's reply out of text that may arrive in pieces. ValidaResposta takes one
 * character per step and keeps its place, running checksum and partial payload in the caller's
 * Analisador, so the next call can go on where the text ran out. On success the function byte is
 * left there, and ClassificaResposta turns such a byte into a FuncaoRelogio value for the kind of
 * command sent.
 */
#include "protocol/reply_parser.hpp"

#include <vorn/cVornDll.hpp>

#include "protocol/frame.hpp"

namespace vorn::protocol {

int32_t DecodificaEndereco(unsigned char c) {
  int h = c / 16, l = c % 16;
  if (h > 9) return 0;
  if (l > 9) return h;
  return 10 * h + l;
}

int16_t ValidaResposta(std::string_view Buffer, Analisador& a, int32_t RelogioAtual) {
  // With no frame open the walk restarts at position 1, so characters already rejected are walked
  // again unless the caller has removed them.
  if (a.QuadroIniciado == 0) {
    a.EstadoRecepcao = RegistroRecepcao{};
  }
  RegistroRecepcao& r = a.EstadoRecepcao;
  const auto n = static_cast<int64_t>(Buffer.size());
  while (r.Posicao >= 1 && r.Posicao <= n) {
    auto c = static_cast<unsigned char>(Buffer[static_cast<std::size_t>(r.Posicao - 1)]);
    switch (r.Estado) {
      case 0:
        if (c == InicioQuadro) {
          r.Estado = 1;
          a.QuadroIniciado = -1;
          a.InicioFrame = r.Posicao;
        }
        break;
      case 1:
        a.EnderecoRecebido = DecodificaEndereco(c);
        if (a.EnderecoRecebido == RelogioAtual) {
          r.Estado = 3;
          r.Checksum = c;
        } else {
          r.Estado = 0;
          a.QuadroIniciado = 0;
        }
        break;
      case 3:
        a.FuncaoRecebida = c;
        r.Checksum ^= c;
        r.Estado = 4;
        break;
      case 4:
        r.Restante = c;
        a.DadosRecebidos.clear();
        r.Checksum ^= c;
        // A zero length goes straight to the checksum: state 5 would step past 0 to -1 and go on
        // swallowing bytes.
        r.Estado = r.Restante != 0 ? 5 : 6;
        break;
      case 5:
        r.Restante -= 1;
        if (r.Restante == 0) r.Estado = 6;
        a.DadosRecebidos += static_cast<char>(c);
        r.Checksum ^= c;
        break;
      case 6:
        // Only the low seven bits count: a body of 12 00 01 85 (hex) XORs to 96, so the checksum
        // byte must be 16.
        if (c == (r.Checksum & 0x7F)) {
          r.Estado = 7;
        } else {
          r.Estado = 0;
          a.QuadroIniciado = 0;
        }
        break;
      case 7:
        if (c == FimQuadro) return -1;  // Posicao stays on the end byte
        r.Estado = 0;
        a.QuadroIniciado = 0;
        break;
      default:
        // Not a state of the machine: start looking for a frame again.
        r.Estado = 0;
        a.QuadroIniciado = 0;
        break;
    }
    r.Posicao += 1;
  }
  return 0;
}

int32_t ClassificaResposta(int32_t funcao, int32_t tipoComando) {
  switch (funcao) {
    case 0:
      if (tipoComando == 0) return MensagemStatus;
      if (tipoComando == 1) return MensagemTemDados;
      break;
    case 14:
      if (tipoComando == 2) return MensagemErro;
      break;
    case 15:
      if (tipoComando == 1) return MensagemNaoTemDados;
      if (tipoComando == 2) return MensagemOK;
      break;
    default:
      break;
  }
  return MensagemDesconhecida;
}

}  // namespace vorn::protocol
