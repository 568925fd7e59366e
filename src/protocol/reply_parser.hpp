#pragma once
// Reply validation: a resumable state machine over the receive buffer.
//
// States: 0 waiting for the start byte, 1 address, 3 function, 4 length,
// 5 payload, 6 checksum, 7 end byte (there is no state 2). A frame whose
// address is not the clock being talked to, whose checksum is wrong or whose
// end byte is missing is dropped, and the search for a start byte goes on.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::protocol {

struct RegistroRecepcao {
  int32_t Estado = 0;
  int32_t Posicao = 1;   // 1-based position of the next character to examine
  uint8_t Checksum = 0;  // running XOR
  int32_t Restante = 0;  // payload bytes still expected
};

// The parser's state, kept once per thread and shared by every instance on it.
struct Analisador {
  int16_t QuadroIniciado = 0;  // inside a frame: the next parse resumes where this one stopped
  RegistroRecepcao EstadoRecepcao;
  int32_t EnderecoRecebido = 0;
  int32_t FuncaoRecebida = 0;
  std::string DadosRecebidos;

  // Bookkeeping of our receive buffer: where the frame being parsed starts,
  // and which buffer the parser is walking.
  int32_t InicioFrame = 0;
  const void* dono = nullptr;
};

// The address an address byte names: the leading decimal digits of its two
// nibbles (0x12 is 12, 0x1A is 1, 0xA5 and 0xFE are 0).
int32_t DecodificaEndereco(unsigned char c);

// -1 when a complete valid frame from RelogioAtual has just been read (the
// function and payload are left in `a`), 0 otherwise. Starts afresh at the
// first character unless QuadroIniciado is set.
int16_t ValidaResposta(std::string_view Buffer, Analisador& a, int32_t RelogioAtual);

// Classification (a FuncaoRelogio value) of a valid reply's function byte
// under the kind of command in flight (0 status, 1 collection, 2 command).
int32_t ClassificaResposta(int32_t funcao, int32_t tipoComando);

}  // namespace vorn::protocol
