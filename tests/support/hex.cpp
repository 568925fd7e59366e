/*
 * Converts between hex text and raw bytes, and builds complete reply frames with their checksum.
 */
#include "support/hex.hpp"

#include <stdexcept>

namespace vorn::teste {

std::string hex(std::string_view texto) {
  std::string bytes;
  int alto = -1;
  for (char c : texto) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ') continue;
    else throw std::invalid_argument("not hex text: " + std::string(texto));
    // A value of -1 means no high digit is waiting. For "1A", 1 is kept, then 1 * 16 + 10 gives
    // 26. Spaces do not reset it, so "1 A" reads the same.
    if (alto < 0) {
      alto = v;
    } else {
      bytes += static_cast<char>(alto * 16 + v);
      alto = -1;
    }
  }
  if (alto >= 0) throw std::invalid_argument("odd number of hex digits: " + std::string(texto));
  return bytes;
}

std::string paraHex(std::string_view bytes) {
  static const char* digitos = "0123456789ABCDEF";
  std::string texto;
  for (char ch : bytes) {
    // Without the unsigned cast, bytes from 0x80 up could index the table negatively.
    auto c = static_cast<unsigned char>(ch);
    if (!texto.empty()) texto += ' ';
    texto += digitos[c / 16];
    texto += digitos[c % 16];
  }
  return texto;
}

std::string resposta(int endereco, int funcao, std::string_view payload) {
  std::string corpo;
  // Packs the address as two decimal digits, for 0 to 99: 12 becomes 0x12.
  corpo += static_cast<char>((endereco / 10) * 16 + endereco % 10);
  corpo += static_cast<char>(funcao);
  corpo += static_cast<char>(payload.size());
  corpo += payload;
  unsigned char x = 0;
  for (char c : corpo) x ^= static_cast<unsigned char>(c);
  // The checksum is the XOR of address, function, length and payload with the top bit cleared:
  // address 5, function 0x1F and no payload give FE 05 1F 00 1A F0.
  return std::string(1, '\xFE') + corpo + static_cast<char>(x & 0x7F) + '\xF0';
}

}  // namespace vorn::teste
