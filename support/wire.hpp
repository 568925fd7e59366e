#pragma once
// Wire knowledge for tests, fuzzers and benchmarks, written apart from the
// library's own codec so that it can check it: frames as hex text
// ("FE 05 1F 00 1A F0"), the BCD address byte, the checksum, reply frames, a
// frame cutter and a frame check.
//
//   FE  address  function  length  payload...  checksum  F0
//
// The checksum is the XOR of address, function, length and payload, masked
// with 0x7F.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::wire {

inline constexpr unsigned char Start = 0xFE;
inline constexpr unsigned char End = 0xF0;

// Hex text (pairs of digits, blanks ignored) to bytes; std::invalid_argument
// for anything else.
std::string hex(std::string_view text);
// Bytes to hex text, upper case, one blank between bytes; the bytes at the
// positions in `hidden` (a password, say) read "**".
std::string toHex(std::string_view bytes, const std::vector<std::size_t>& hidden = {});

// The address byte of clock 0..99: its two decimal digits as packed BCD.
uint8_t bcdAddress(int address);
// The clock a reply's address byte names, as the library reads it: a high
// nibble above 9 names clock 0, a low nibble above 9 leaves the high one
// alone (0x1A names 1).
int addressOf(uint8_t byte);
// XOR of the bytes, masked with 0x7F.
uint8_t checksum(std::string_view body);

// A frame with this address byte: checksum and delimiters added.
std::string frame(uint8_t addressByte, uint8_t function, std::string_view payload = {});
// A reply frame from terminal `address` (0..99).
std::string reply(int address, int function, std::string_view payload = {});

// Whether a whole, well-formed frame (length byte, checksum, end byte)
// starts at `at`; its size if so.
std::optional<std::size_t> frameAt(std::string_view bytes, std::size_t at);

// Cuts what a terminal receives into frames by their length byte, dropping
// what comes before a start byte; checksum and end byte are not checked.
class FrameCutter {
 public:
  void feed(std::string_view bytes) { held_ += bytes; }
  // The next complete frame, if one has arrived.
  std::optional<std::string> next();

 private:
  std::string held_;
};

}  // namespace vorn::wire
