#include "protocol/frame.hpp"

#include <algorithm>

#include "protocol/errors.hpp"
#include "protocol/util.hpp"

namespace vorn::protocol {
namespace {

// Lengths are counted in a 16-bit signed counter.
void verificaComprimento(std::string_view texto) {
  if (texto.size() > 32767) estouro("text of " + std::to_string(texto.size()) + " characters is too long");
}

}  // namespace

std::string CalculaChecksum(std::string_view Corpo) {
  verificaComprimento(Corpo);
  unsigned char x = 0;
  for (char c : Corpo) x ^= static_cast<unsigned char>(c);
  return std::string(1, static_cast<char>(x & 0x7F));
}

std::string NumeroParaBCD(int32_t Numero, std::string_view campo) {
  int64_t q = Numero / 10;
  int64_t v = static_cast<int64_t>(Numero) + 6 * q;
  if (v > INT32_MAX || v < INT32_MIN) estouro(std::string(campo) + " " + std::to_string(Numero) + " cannot be encoded");
  if (v < 0 || v > 255)
    argumentoInvalido(std::string(campo) + " " + std::to_string(Numero) + " cannot be encoded (0 to 159)");
  return std::string(1, static_cast<char>(v));
}

std::string BCDParaDigitos(std::string_view Texto) {
  verificaComprimento(Texto);
  std::string resultado;
  resultado.reserve(Texto.size() * 2);
  for (char ch : Texto) {
    auto c = static_cast<unsigned char>(ch);
    resultado += static_cast<char>(48 + c / 16);
    resultado += static_cast<char>(48 + c % 16);
  }
  return resultado;
}

char ByteSimples(int32_t valor, std::string_view campo) {
  if (valor < 0 || valor > 255)
    argumentoInvalido(std::string(campo) + " " + std::to_string(valor) + " cannot be sent as a byte (0 to 255)");
  return static_cast<char>(valor);
}

std::string ByteOpcional(int32_t valor, std::string_view campo) {
  if (valor == -1) return {};
  return std::string(1, ByteSimples(valor, campo));
}

char ParMeiosBytes(int32_t primeiro, int32_t segundo, std::string_view campo) {
  int64_t soma = static_cast<int64_t>(DeslocaEsquerda(primeiro, 4)) + segundo;
  if (soma > INT32_MAX || soma < INT32_MIN)
    estouro(std::string(campo) + " " + std::to_string(primeiro) + " and " + std::to_string(segundo) +
            " overflow a 32-bit value");
  if (soma < 0 || soma > 255)
    argumentoInvalido(std::string(campo) + " " + std::to_string(primeiro) + " and " + std::to_string(segundo) +
                      " do not fit one byte");
  return static_cast<char>(soma);
}

std::string DigitosExatos(std::string_view d, std::size_t quantos, std::string_view campo) {
  // The length first: a huge string costs one comparison.
  if (d.size() != quantos)
    argumentoInvalido(std::string(campo) + " must be " + std::to_string(quantos) + " digits 0 to 9, not " +
                      std::to_string(d.size()) + " characters");
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] < '0' || d[i] > '9')
      argumentoInvalido(std::string(campo) + " must be " + std::to_string(quantos) + " digits 0 to 9: character " +
                        std::to_string(i + 1) + (d[i] == '\0' ? " is a NUL byte" : " is not a digit"));
  std::string bytes;
  bytes.reserve((quantos + 1) / 2);
  for (std::size_t i = 0; i < d.size(); i += 2) {
    // An odd count leaves the last digit alone in the low nibble.
    int alto = i + 1 < d.size() ? d[i] - '0' : 0;
    int baixo = d[i + 1 < d.size() ? i + 1 : i] - '0';
    bytes += static_cast<char>(alto * 16 + baixo);
  }
  return bytes;
}

char DoisDigitos(int32_t valor, std::string_view campo) {
  if (valor < 0 || valor > 99)
    argumentoInvalido(std::string(campo) + " " + std::to_string(valor) + " is not two digits (0 to 99)");
  return static_cast<char>(valor / 10 * 16 + valor % 10);
}

Quadro::Quadro(int32_t Relogio, int32_t Comando, int32_t Tamanho) {
  // One string for the whole frame: the start byte now, checksum and end
  // byte in fecha().
  quadro_.reserve(6 + static_cast<std::size_t>(std::clamp(Tamanho, 0, 255)));
  quadro_ += static_cast<char>(InicioQuadro);
  quadro_ += NumeroParaBCD(Relogio, "clock address");
  quadro_ += ByteSimples(Comando, "command code");
  quadro_ += ByteSimples(Tamanho, "length byte");
}

Quadro& Quadro::tamanho(int32_t Tamanho) {
  quadro_[3] = ByteSimples(Tamanho, "length byte");
  return *this;
}

Quadro& Quadro::digitos(std::string_view d, std::size_t quantos, std::string_view campo) {
  quadro_ += DigitosExatos(d, quantos, campo);
  return *this;
}

std::string Quadro::fecha() {
  quadro_ += CalculaChecksum(std::string_view(quadro_).substr(1));
  quadro_ += static_cast<char>(FimQuadro);
  return std::move(quadro_);
}

std::string MontaQuadro(int32_t Relogio, int32_t Comando) { return Quadro(Relogio, Comando, 0).fecha(); }

}  // namespace vorn::protocol
