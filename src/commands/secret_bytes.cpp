#include "commands/secret_bytes.hpp"

#include "commands/command_table.hpp"

namespace vorn::commands {

namespace {
// The password's bytes from the command's row, then the checksum, which
// follows the last payload byte: the password itself, or the `after` bytes
// that follow it.
std::vector<std::size_t> passwordAndChecksum(const commands::Command& c, std::size_t after) {
  std::vector<std::size_t> r;
  for (std::size_t i = 0; i < c.secret.count; ++i) r.push_back(c.secret.first + i);
  r.push_back(c.secret.first + c.secret.count + after);
  return r;
}
}  // namespace

// The password is the last field of the card frame.
std::vector<std::size_t> secretBytesOfCardInsert() { return passwordAndChecksum(commands::row("rtInsereCartao"), 0); }

// Only the direction byte may follow the password of a release.
std::vector<std::size_t> secretBytesOfPasswordRelease(bool withDirection) {
  return passwordAndChecksum(commands::row("rtEnviaLiberacao"), withDirection ? 1 : 0);
}

}  // namespace vorn::commands
