#pragma once
// Numeric helpers of the frame builders.

#include <cstdint>
#include <string>

namespace vorn::protocol {

// The 32-bit pattern of `valor` shifted left by `bits` (1 to 30), bits past
// bit 31 lost: valor * 2^bits modulo 2^32, as a signed value.
int32_t DeslocaEsquerda(int32_t valor, int16_t bits);
// Gregorian leap year.
bool AnoBissexto(int32_t ano);
// Years since the most recent leap year (0 in a leap year; 2100 gives 4).
int32_t AnosDesdeBissexto(int32_t ano);

}  // namespace vorn::protocol
