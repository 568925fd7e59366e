#include "protocol/receive_buffer.hpp"

#include <algorithm>

#include "protocol/frame.hpp"

namespace vorn::protocol {

bool BufferRecepcao::acrescenta(std::string_view texto, Analisador& a) {
  if (buf_.empty()) {
    auto inicio = texto.find(static_cast<char>(InicioQuadro));
    if (inicio == std::string_view::npos) return false;
    texto.remove_prefix(inicio);
  }
  std::size_t antes = buf_.size();
  buf_.append(texto);
  if (!temFim_) temFim_ = buf_.find(static_cast<char>(FimQuadro), std::max<std::size_t>(antes, 1)) != std::string::npos;
  if (buf_.size() > Limite) {
    // A frame that can still complete starts within the last MaiorQuadro bytes.
    std::size_t corte = buf_.find(static_cast<char>(InicioQuadro), buf_.size() - MaiorQuadro);
    corta(corte == std::string::npos ? buf_.size() : corte, a);
  }
  return temFim_;
}

void BufferRecepcao::corta(std::size_t n, Analisador& a) {
  if (n == 0) return;
  if (a.dono == this && a.QuadroIniciado != 0) {
    if (static_cast<std::size_t>(a.InicioFrame) <= n) {
      // The frame in progress began in the part that goes: it cannot be valid.
      a.QuadroIniciado = 0;
      a.EstadoRecepcao = RegistroRecepcao{};
    } else {
      auto deslocamento = static_cast<int32_t>(n);
      a.EstadoRecepcao.Posicao -= deslocamento;
      a.InicioFrame -= deslocamento;
    }
  }
  buf_.erase(0, std::min(n, buf_.size()));
  // Keep the buffer starting at a start byte.
  auto inicio = buf_.find(static_cast<char>(InicioQuadro));
  if (inicio != 0 && !(a.dono == this && a.QuadroIniciado != 0)) buf_.erase(0, inicio);
  recalculaFim();
}

int16_t BufferRecepcao::valida(Analisador& a, int32_t RelogioAtual) {
  if (a.QuadroIniciado == 0) a.dono = this;  // a fresh walk over this buffer
  int16_t resultado = ValidaResposta(buf_, a, RelogioAtual);
  if (resultado == 0 && a.dono == this) {
    // What was walked and rejected goes; a frame in progress stays.
    std::size_t consumido = a.QuadroIniciado != 0 ? static_cast<std::size_t>(a.InicioFrame - 1)
                                                  : static_cast<std::size_t>(a.EstadoRecepcao.Posicao - 1);
    corta(consumido, a);
    if (a.QuadroIniciado == 0) a.EstadoRecepcao = RegistroRecepcao{};
  }
  return resultado;
}

void BufferRecepcao::esvazia(Analisador& a) {
  buf_.clear();
  temFim_ = false;
  a.QuadroIniciado = 0;
  a.EstadoRecepcao = RegistroRecepcao{};
}

}  // namespace vorn::protocol
