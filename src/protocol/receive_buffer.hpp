#pragma once
// The receive buffer of one instance: what the line delivered since the last
// valid reply, bounded in size, parsed incrementally.
//
// Nothing before the first start byte can ever be part of a frame, so it is
// not kept. A frame is at most MaiorQuadro bytes long, so once the buffer
// passes `Limite` only its tail from the first start byte that could still
// begin a frame is kept. A parse that starts afresh (QuadroIniciado clear)
// walks from the first character; when the same clock address is being
// talked to and that walk has already been made up to some point and ended
// outside a frame, it goes on from there instead of walking the old bytes
// again. Each received byte therefore costs constant work, amortised.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/reply_parser.hpp"

namespace vorn::protocol {

class BufferRecepcao {
 public:
  static constexpr std::size_t Limite = 4096;

  // Appends received text. True when the buffer holds a start byte followed
  // later by an end byte, that is when a parse is due.
  bool acrescenta(std::string_view texto, Analisador& a);
  // ValidaResposta over the buffer for the clock RelogioAtual.
  int16_t valida(Analisador& a, int32_t RelogioAtual);
  // Empties the buffer after a valid reply; the parser starts afresh, since
  // its position named characters that are gone.
  void esvazia(Analisador& a);

  std::string_view conteudo() const { return buf_; }

 private:
  void apara(Analisador& a);

  std::string buf_;
  bool temFim_ = false;  // an end byte after the first (start) character
  bool memoValido_ = false;
  int32_t memoRelogio_ = 0;
  int32_t memoPosicao_ = 1;  // a fresh walk reaches here in state 0
};

}  // namespace vorn::protocol
