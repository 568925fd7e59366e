#pragma once
// Wire knowledge for the tools (the simulator), tests, fuzzers and
// benchmarks, written apart from the library's own codec so that it can check
// it: frames as hex text ("FE 05 1F 00 1A F0"), packed BCD, the checksum,
// reply frames, frame cutters and a frame check.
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

// The function byte of a terminal's reply.
inline constexpr uint8_t Data = 0x00;          // a record or a status payload
inline constexpr uint8_t Refused = 0x0E;       // the request was not carried out
inline constexpr uint8_t Acknowledged = 0x0F;  // done; to a collection, also "no record"

// Hex text (pairs of digits, blanks ignored) to bytes; std::invalid_argument
// for anything else.
std::string hex(std::string_view text);
// Bytes to hex text, upper case, `separator` between bytes; the bytes at the
// positions in `hidden` (a password, say) read "**".
std::string toHex(std::string_view bytes, std::string_view separator = " ",
                  const std::vector<std::size_t>& hidden = {});
inline std::string toHex(std::string_view bytes, const std::vector<std::size_t>& hidden) {
  return toHex(bytes, " ", hidden);
}

// The address byte of clock 0..99: its two decimal digits as packed BCD.
uint8_t bcdAddress(int address);
// The clock a reply's address byte names, as the library reads it: a high
// nibble above 9 names clock 0, a low nibble above 9 leaves the high one
// alone (0x1A names 1).
int addressOf(uint8_t byte);
// The value 0..99 of a packed-BCD byte; -1 when either nibble is above 9.
int fromBcd(uint8_t byte);
// Each byte as its two nibbles, high first, each written as '0' + nibble:
// packed BCD as its digits (0x3A gives "3:").
std::string digits(std::string_view bytes);
// Digit text packed two digits to a byte, high nibble first; an odd last
// digit is left out.
std::string packDigits(std::string_view digits);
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

// Reads what a terminal receives as a terminal does: bytes before a start
// byte are dropped; a start byte that opens no well-formed frame (length
// byte, checksum, end byte), or whose frame the caller gives up waiting for,
// is dropped alone, so that the next start byte gets its chance.
class FrameReader {
 public:
  struct Step {
    enum Kind { Frame, Rejected, Waiting } kind;
    std::string frame;  // with Frame
  };

  void feed(std::string_view bytes) { held_ += bytes; }
  // Nothing held, not even part of a frame.
  bool empty() const { return held_.empty(); }
  // Bytes held past the frames taken so far.
  std::size_t held() const { return held_.size(); }
  // A frame; or a start byte dropped (Rejected); or Waiting for more bytes.
  // With `abandonIncomplete`, a frame shorter than its length byte is
  // rejected instead of waited for.
  Step next(bool abandonIncomplete = false);

 private:
  std::string held_;
};

}  // namespace vorn::wire
