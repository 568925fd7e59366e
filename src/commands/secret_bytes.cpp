#include "commands/secret_bytes.hpp"

namespace vorn::comandos {

namespace {
// Start byte, address, command code, length byte.
constexpr std::size_t Header = 4;
// Six password digits, packed two to a byte.
constexpr std::size_t PasswordBytes = 3;
constexpr std::size_t CardBytes = 8;

// `before` payload bytes, the password, `after` payload bytes, the checksum.
std::vector<std::size_t> passwordAndChecksum(std::size_t before, std::size_t after) {
  std::vector<std::size_t> r;
  for (std::size_t i = 0; i < PasswordBytes; ++i) r.push_back(Header + before + i);
  r.push_back(Header + before + PasswordBytes + after);
  return r;
}
}  // namespace

std::vector<std::size_t> secretBytesOfCardInsert() { return passwordAndChecksum(CardBytes, 0); }

std::vector<std::size_t> secretBytesOfPasswordRelease(bool withDirection) {
  return passwordAndChecksum(1, withDirection ? 1 : 0);
}

}  // namespace vorn::comandos
