/*
 * Encodes command values into bytes and assembles them into checksummed frames. FrameBuilder
 * writes the start byte and three header bytes on construction, the caller appends the payload,
 * and finish() adds the checksum and end byte. The encoders check ranges before narrowing to a
 * byte, so a value that does not fit raises an error instead of being truncated. The length byte
 * is never compared with the payload, so the two must be kept in step by the caller.
 */
#include "protocol/frame.hpp"

#include <algorithm>

#include "protocol/errors.hpp"
#include "protocol/util.hpp"

namespace vorn::protocol {
namespace {

// Lengths are counted in a 16-bit signed counter.
void checkLength(std::string_view text) {
  if (text.size() > 32767) overflow("text of " + std::to_string(text.size()) + " characters is too long");
}

}  // namespace

std::string checksumOf(std::string_view body) {
  checkLength(body);
  unsigned char x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  return std::string(1, static_cast<char>(x & 0x7F));
}

std::string bcdByte(int32_t number, std::string_view field) {
  int64_t q = number / 10;
  // Adding 6 for each ten moves the tens into the high nibble: 23 gives 23 + 12 = 35, which is
  // 0x23. The 64-bit sum lets the checks below see a result past 32 bits, and 159 is the last
  // number that fits, giving 249 (0xF9).
  int64_t v = static_cast<int64_t>(number) + 6 * q;
  if (v > INT32_MAX || v < INT32_MIN)
    overflow(std::string(field) + " " + std::to_string(number) + " cannot be encoded");
  if (v < 0 || v > 255)
    invalidArgument(std::string(field) + " " + std::to_string(number) + " cannot be encoded (0 to 159)");
  return std::string(1, static_cast<char>(v));
}

std::string nibbleDigits(std::string_view bytes) {
  checkLength(bytes);
  std::string digits;
  digits.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    digits += static_cast<char>(48 + c / 16);
    digits += static_cast<char>(48 + c % 16);
  }
  return digits;
}

char plainByte(int32_t value, std::string_view field) {
  if (value < 0 || value > 255)
    invalidArgument(std::string(field) + " " + std::to_string(value) + " cannot be sent as a byte (0 to 255)");
  return static_cast<char>(value);
}

std::string optionalByte(int32_t value, std::string_view field) {
  if (value == -1) return {};
  return std::string(1, plainByte(value, field));
}

char nibblePair(int32_t high, int32_t low, std::string_view field) {
  // Summed in 64 bits so that an overflow can be detected. A low part above 15 carries into the
  // high half: 1 and 18 give 34, or 0x22.
  int64_t sum = static_cast<int64_t>(shiftLeft32(high, 4)) + low;
  if (sum > INT32_MAX || sum < INT32_MIN)
    overflow(std::string(field) + " " + std::to_string(high) + " and " + std::to_string(low) +
             " overflow a 32-bit value");
  if (sum < 0 || sum > 255)
    invalidArgument(std::string(field) + " " + std::to_string(high) + " and " + std::to_string(low) +
                    " do not fit one byte");
  return static_cast<char>(sum);
}

std::string digitField(std::string_view d, std::size_t count, std::string_view field) {
  // The length first: a huge string costs one comparison.
  if (d.size() != count)
    invalidArgument(std::string(field) + " must be " + std::to_string(count) + " digits 0 to 9, not " +
                    std::to_string(d.size()) + " characters");
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] < '0' || d[i] > '9')
      invalidArgument(std::string(field) + " must be " + std::to_string(count) + " digits 0 to 9: character " +
                      std::to_string(i + 1) + (d[i] == '\0' ? " is a NUL byte" : " is not a digit"));
  std::string bytes;
  bytes.reserve((count + 1) / 2);
  for (std::size_t i = 0; i < d.size(); i += 2) {
    // An odd count leaves the last digit alone in the low nibble.
    int high = i + 1 < d.size() ? d[i] - '0' : 0;
    // "123" packs to 0x12 and then 0x03; the index falls back to i for the last digit so that
    // nothing past the end is read.
    int low = d[i + 1 < d.size() ? i + 1 : i] - '0';
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

char twoDigitByte(int32_t value, std::string_view field) {
  if (value < 0 || value > 99)
    invalidArgument(std::string(field) + " " + std::to_string(value) + " is not two digits (0 to 99)");
  // 47 becomes 4 * 16 + 7 = 0x47.
  return static_cast<char>(value / 10 * 16 + value % 10);
}

// The reservation comes before length is validated, so the clamp keeps a negative or huge value
// from asking for absurd memory; plainByte then rejects it.
FrameBuilder::FrameBuilder(int32_t clock, int32_t code, int32_t length) {
  // One string for the whole frame: the start byte now, checksum and end
  // byte in finish().
  bytes_.reserve(6 + static_cast<std::size_t>(std::clamp(length, 0, 255)));
  bytes_ += static_cast<char>(FrameStart);
  bytes_ += bcdByte(clock, "clock address");
  bytes_ += plainByte(code, "command code");
  bytes_ += plainByte(length, "length byte");
}

FrameBuilder& FrameBuilder::setLength(int32_t length) {
  // Index 3 is the length byte because the start byte, address and code take exactly one byte
  // each.
  bytes_[3] = plainByte(length, "length byte");
  return *this;
}

FrameBuilder& FrameBuilder::digits(std::string_view d, std::size_t count, std::string_view field) {
  bytes_ += digitField(d, count, field);
  return *this;
}

std::string FrameBuilder::finish() {
  // The start byte is left out of the checksum, and the end byte is appended afterwards so that it
  // stays out too. A body of 01 05 00 gives 04.
  bytes_ += checksumOf(std::string_view(bytes_).substr(1));
  bytes_ += static_cast<char>(FrameEnd);
  return std::move(bytes_);
}

std::string bareFrame(int32_t clock, int32_t code) { return FrameBuilder(clock, code, 0).finish(); }

}  // namespace vorn::protocol
