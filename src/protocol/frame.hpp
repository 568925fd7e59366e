#pragma once
// Frame codec. A frame is a byte string, one char per byte:
//
//   FE  address  function  length  payload...  checksum  F0
//
// The address is the clock number as one packed-BCD byte; the checksum is the
// XOR of address, function, length and payload, masked with 0x7F so that it
// can never be mistaken for the start (FE) or end (F0) byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::protocol {

inline constexpr unsigned char InicioQuadro = 0xFE;
inline constexpr unsigned char FimQuadro = 0xF0;
// The largest frame: six framing bytes and a payload of 255.
inline constexpr std::size_t MaiorQuadro = 6 + 255;

// One character: the checksum of the body. Error 6 past 32767 characters.
std::string CalculaChecksum(std::string_view Corpo);
// The 6-byte frame of a command without payload.
std::string MontaQuadro(int32_t Relogio, int32_t Comando);
// One character: 0..99 as packed BCD; 100..159 give 0xA0..0xF9 (not BCD);
// anything else fails with error 5. `campo` names the value in the message.
std::string NumeroParaBCD(int32_t Numero, std::string_view campo = "value");
// Each byte as two characters of code 48 + nibble, high nibble first
// (0x3A gives "3:", not hexadecimal).
std::string BCDParaDigitos(std::string_view Texto);

// --- Wire forms of command values ---------------------------------------
// The value itself as one byte; error 5 outside 0..255.
char ByteSimples(int32_t valor, std::string_view campo);
// -1 leaves the byte out; anything else as ByteSimples.
std::string ByteOpcional(int32_t valor, std::string_view campo);
// A digit field: exactly `quantos` characters 0-9, packed two to a byte,
// high nibble first. Another length, any other character (a NUL included)
// is error 5 naming `campo`, so a field can never carry bytes that change
// the frame around it (FE, F0) nor a payload other than its length byte
// counts. The message never repeats the digits: some fields are passwords.
std::string DigitosExatos(std::string_view digitos, std::size_t quantos, std::string_view campo);
// A number 0..99 as its two digits in one packed-BCD byte; error 5 for any
// other value (its decimal text would not be two digits).
char DoisDigitos(int32_t valor, std::string_view campo);
// Two half-bytes in one byte: first * 16 + second (the second is not masked
// and may spill into the first's half). Error 6 when the sum overflows a
// 32-bit integer, error 5 when it lies outside 0..255.
char ParMeiosBytes(int32_t primeiro, int32_t segundo, std::string_view campo);

// Builds a command frame field by field, in wire order, so that a value that
// cannot be encoded fails in that order (the address first). The length byte
// is the command's own: it is not counted from the payload.
class Quadro {
 public:
  Quadro(int32_t Relogio, int32_t Comando, int32_t Tamanho);
  Quadro& operator<<(std::string_view bytes) {
    quadro_ += bytes;
    return *this;
  }
  Quadro& operator<<(char byte) {
    quadro_ += byte;
    return *this;
  }
  // Sets the length byte, for a command whose length depends on its fields.
  Quadro& tamanho(int32_t Tamanho);
  // Appends DigitosExatos(digitos, quantos, campo).
  Quadro& digitos(std::string_view digitos, std::size_t quantos, std::string_view campo);
  // The frame: start byte, body, checksum, end byte. The builder is left
  // empty: call it once.
  std::string fecha();

 private:
  std::string quadro_;
};

}  // namespace vorn::protocol
