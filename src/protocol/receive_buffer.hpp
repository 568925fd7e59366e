#pragma once
// The receive buffer of one instance: what the line delivered that may still
// be part of a reply, bounded in size.
//
// Nothing before the first start byte can ever be part of a frame, so it is
// not kept; nor is what the parser has already walked and rejected (a frame
// with the wrong address or checksum, garbage): once judged, such bytes would
// only make every later piece of a reply look like a complete, invalid one.
// What is kept is the frame in progress and what has not been parsed yet. A
// frame is at most MaiorQuadro bytes long, so once the buffer passes `Limite`
// only its tail from the first start byte that could still begin a frame is
// kept. Each received byte therefore costs constant work, amortised.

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
  // Empties the buffer (after a valid reply, or when a new exchange starts);
  // the parser starts afresh, since its position named characters that are gone.
  void esvazia(Analisador& a);

  std::string_view conteudo() const { return buf_; }

 private:
  // Drops the first `n` characters, keeping the parser's place if it is in
  // this buffer.
  void corta(std::size_t n, Analisador& a);
  void recalculaFim() { temFim_ = buf_.size() > 1 && buf_.find('\xF0', 1) != std::string::npos; }

  std::string buf_;
  bool temFim_ = false;  // an end byte after the first (start) character
};

}  // namespace vorn::protocol
