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
  if (buf_.size() > Limite) apara(a);
  return temFim_;
}

void BufferRecepcao::apara(Analisador& a) {
  // A frame that can still complete starts within the last MaiorQuadro bytes.
  std::size_t desde = buf_.size() - MaiorQuadro;
  std::size_t corte = buf_.find(static_cast<char>(InicioQuadro), desde);
  if (corte == std::string::npos) corte = buf_.size();
  if (a.dono == this && a.QuadroIniciado != 0) {
    if (static_cast<std::size_t>(a.InicioFrame) <= corte) {
      // The frame in progress began in the part that goes: it cannot be valid.
      a.QuadroIniciado = 0;
      a.EstadoRecepcao = RegistroRecepcao{};
      a.fresco = false;
    } else {
      auto deslocamento = static_cast<int32_t>(corte);
      a.EstadoRecepcao.Posicao -= deslocamento;
      a.InicioFrame -= deslocamento;
    }
  }
  buf_.erase(0, corte);
  memoValido_ = false;
  temFim_ = buf_.size() > 1 && buf_.find(static_cast<char>(FimQuadro), 1) != std::string::npos;
}

int16_t BufferRecepcao::valida(Analisador& a, int32_t RelogioAtual) {
  int16_t resultado;
  if (a.QuadroIniciado == 0) {
    a.dono = this;
    a.relogioDono = RelogioAtual;
    a.fresco = true;
    if (memoValido_ && memoRelogio_ == RelogioAtual) {
      a.EstadoRecepcao = RegistroRecepcao{};
      a.EstadoRecepcao.Posicao = memoPosicao_;
      resultado = ContinuaValidacao(buf_, a, RelogioAtual);
    } else {
      resultado = ValidaResposta(buf_, a, RelogioAtual);
    }
  } else {
    if (a.dono != this || a.relogioDono != RelogioAtual) a.fresco = false;
    resultado = ValidaResposta(buf_, a, RelogioAtual);
  }
  if (resultado == 0 && a.QuadroIniciado == 0 && a.fresco && a.dono == this) {
    memoValido_ = true;
    memoRelogio_ = RelogioAtual;
    memoPosicao_ = a.EstadoRecepcao.Posicao;
  }
  return resultado;
}

void BufferRecepcao::esvazia(Analisador& a) {
  buf_.clear();
  temFim_ = false;
  memoValido_ = false;
  a.QuadroIniciado = 0;
  a.EstadoRecepcao = RegistroRecepcao{};
  a.fresco = false;
}

}  // namespace vorn::protocol
