/*
 * Turns hex text, packed BCD and digit text into bytes and back, and builds, checks and cuts the
 * frames made of them. reply() goes through frame(), and frame() and frameAt() share checksum(),
 * so what one builds the other accepts. FrameCutter and FrameReader each keep their unread bytes
 * in held_ and begin with announcedSize(), which trims that buffer to the first start byte. The
 * cutter then goes by the length byte alone, while the reader also asks frameAt().
 */
#include "support/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace vorn::wire {

std::string hex(std::string_view text) {
  std::string bytes;
  // The first digit of a pair while it waits for the second, -1 when none does. A blank leaves it
  // as it is, so "F E" still reads as 0xFE.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ') continue;
    else throw std::invalid_argument(fmt::format("not hex text: {}", text));
    if (high < 0) {
      high = v;
    } else {
      bytes += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument(fmt::format("odd number of hex digits: {}", text));
  return bytes;
}

std::string toHex(std::string_view bytes, std::string_view separator, const std::vector<std::size_t>& hidden) {
  std::string text;
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += separator;
    if (std::find(hidden.begin(), hidden.end(), i) != hidden.end()) text += "**";
    else fmt::format_to(std::back_inserter(text), "{:02X}", static_cast<unsigned char>(bytes[i]));
  }
  return text;
}

uint8_t bcdAddress(int address) { return static_cast<uint8_t>(address / 10 * 16 + address % 10); }

int addressOf(uint8_t byte) {
  const int high = byte / 16, low = byte % 16;
  if (high > 9) return 0;
  return low > 9 ? high : high * 10 + low;
}

int fromBcd(uint8_t byte) {
  if (byte / 16 > 9 || byte % 16 > 9) return -1;
  return byte / 16 * 10 + byte % 16;
}

std::string digits(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    text += static_cast<char>('0' + b / 16);
    text += static_cast<char>('0' + b % 16);
  }
  return text;
}

std::string packDigits(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Undoes digits() for nibbles above 9 too: ':' - '0' is 10, so "3:" packs back to 0x3A.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>((text[i] - '0') * 16 + (text[i + 1] - '0'));
  return bytes;
}

uint8_t checksum(std::string_view body) {
  uint8_t x = 0;
  for (char c : body) x ^= static_cast<uint8_t>(c);
  // With the top bit cleared the checksum stays at 0x7F or below, so it can never look like Start
  // or End.
  return x & 0x7F;
}

std::string frame(uint8_t addressByte, uint8_t function, std::string_view payload) {
  std::string body;
  body += static_cast<char>(addressByte);
  body += static_cast<char>(function);
  // Counts the payload only, and one byte has room for at most 255.
  body += static_cast<char>(payload.size());
  body += payload;
  return static_cast<char>(Start) + body + static_cast<char>(checksum(body)) + static_cast<char>(End);
}

std::string reply(int address, int function, std::string_view payload) {
  return frame(bcdAddress(address), static_cast<uint8_t>(function), payload);
}

std::optional<std::size_t> frameAt(std::string_view s, std::size_t at) {
  // Six bytes are the shortest frame, one with no payload; having them also makes the read of the
  // length byte at `at` + 3 valid.
  if (at + 6 > s.size() || static_cast<uint8_t>(s[at]) != Start) return std::nullopt;
  const std::size_t size = 6 + static_cast<uint8_t>(s[at + 3]);
  if (at + size > s.size()) return std::nullopt;
  if (static_cast<uint8_t>(s[at + size - 1]) != End) return std::nullopt;
  // The checksum leaves out three bytes: start, checksum and end. With a payload of 2 the size is
  // 8, and the 5 bytes from the address on are summed.
  if (static_cast<uint8_t>(s[at + size - 2]) != checksum(s.substr(at + 1, size - 3))) return std::nullopt;
  return size;
}

namespace {

// Drops what comes before the first start byte; the size the frame there
// announces by its length byte, once that has arrived.
std::optional<std::size_t> announcedSize(std::string& held) {
  const auto start = held.find(static_cast<char>(Start));
  if (start == std::string::npos) {
    held.clear();
    return std::nullopt;
  }
  held.erase(0, start);
  if (held.size() < 4) return std::nullopt;
  return 6 + static_cast<uint8_t>(held[3]);
}

}  // namespace

std::optional<std::string> FrameCutter::next() {
  const auto size = announcedSize(held_);
  if (!size || held_.size() < *size) return std::nullopt;
  std::string f = held_.substr(0, *size);
  held_.erase(0, *size);
  return f;
}

FrameReader::Step FrameReader::next(bool abandonIncomplete) {
  const auto size = announcedSize(held_);
  if (!size) return {Step::Waiting, {}};
  // Below four bytes the size is unknown, and the line above waits whatever abandonIncomplete
  // says; the flag counts once the length byte is there.
  if (held_.size() < *size && !abandonIncomplete) return {Step::Waiting, {}};
  if (held_.size() < *size || !frameAt(held_, 0)) {
    // Just the start byte goes, since a good frame may begin within the bytes behind it; the next
    // call trims to the next start byte.
    held_.erase(0, 1);
    return {Step::Rejected, {}};
  }
  Step s{Step::Frame, held_.substr(0, *size)};
  held_.erase(0, *size);
  return s;
}

}  // namespace vorn::wire
