#pragma once
// Frames in tests are written as the protocol documents them: "FE 05 1F 00 1A F0".

#include <string>
#include <string_view>

namespace vorn::teste {

// Hex text (pairs of digits, blanks ignored) to bytes.
std::string hex(std::string_view texto);
// Bytes to hex text, upper case, one blank between bytes.
std::string paraHex(std::string_view bytes);
// A reply frame from a terminal: checksum and delimiters added.
std::string resposta(int endereco, int funcao, std::string_view payload = {});

}  // namespace vorn::teste
