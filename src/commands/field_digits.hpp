#pragma once
// Sizes in digits of the fields the frames carry, as their length bytes count
// them. The frame routines check arguments against them; the tools check a
// command line against the same figures.

#include <cstddef>

namespace vorn::commands {

inline constexpr std::size_t CardDigits = 16;
inline constexpr std::size_t PasswordDigits = 6;
inline constexpr std::size_t AlternateCodeDigits = 6;
inline constexpr std::size_t ActuationTimeDigits = 4;

}  // namespace vorn::commands
