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

inline constexpr unsigned char FrameStart = 0xFE;
inline constexpr unsigned char FrameEnd = 0xF0;
// The largest frame: six framing bytes and a payload of 255.
inline constexpr std::size_t LargestFrame = 6 + 255;

// One character: the checksum of the body. Error 6 past 32767 characters.
std::string checksumOf(std::string_view body);
// The 6-byte frame of a command without payload.
std::string bareFrame(int32_t clock, int32_t code);
// One character: 0..99 as packed BCD; 100..159 give 0xA0..0xF9 (not BCD);
// anything else fails with error 5. `field` names the value in the message.
std::string bcdByte(int32_t number, std::string_view field = "value");
// Each byte as two characters of code 48 + nibble, high nibble first
// (0x3A gives "3:", not hexadecimal).
std::string nibbleDigits(std::string_view bytes);

// --- Wire forms of command values ---------------------------------------
// The value itself as one byte; error 5 outside 0..255.
char plainByte(int32_t value, std::string_view field);
// -1 leaves the byte out; anything else as plainByte.
std::string optionalByte(int32_t value, std::string_view field);
// A digit field: exactly `count` characters 0-9, packed two to a byte,
// high nibble first. Another length, any other character (a NUL included)
// is error 5 naming `field`, so a field can never carry bytes that change
// the frame around it (FE, F0) nor a payload other than its length byte
// counts. The message never repeats the digits: some fields are passwords.
std::string digitField(std::string_view digits, std::size_t count, std::string_view field);
// A number 0..99 as its two digits in one packed-BCD byte; error 5 for any
// other value (its decimal text would not be two digits).
char twoDigitByte(int32_t value, std::string_view field);
// Two half-bytes in one byte: high * 16 + low (low is not masked and may
// spill into the high half). Error 6 when the sum overflows a
// 32-bit integer, error 5 when it lies outside 0..255.
char nibblePair(int32_t high, int32_t low, std::string_view field);

// Builds a command frame field by field, in wire order, so that a value that
// cannot be encoded fails in that order (the address first). The length byte
// is the command's own: it is not counted from the payload.
class FrameBuilder {
 public:
  FrameBuilder(int32_t clock, int32_t code, int32_t length);
  FrameBuilder& operator<<(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
  }
  FrameBuilder& operator<<(char byte) {
    bytes_ += byte;
    return *this;
  }
  // Sets the length byte, for a command whose length depends on its fields.
  FrameBuilder& setLength(int32_t length);
  // Appends digitField(digits, count, field).
  FrameBuilder& digits(std::string_view digits, std::size_t count, std::string_view field);
  // The frame: start byte, body, checksum, end byte. The builder is left
  // empty: call it once.
  std::string finish();

 private:
  std::string bytes_;
};

}  // namespace vorn::protocol
