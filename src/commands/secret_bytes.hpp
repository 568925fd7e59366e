#pragma once
// The bytes of a frame that carry a card password, for whatever shows frames
// (a trace): the password's own bytes, from the command's row in the command
// table, and the checksum, whose XOR over the body would give them away.
// Positions count from the start byte. It reads only the table, so that a
// tool linked to the shared library can compile it in.

#include <cstddef>
#include <vector>

namespace vorn::commands {

// The frame rtInsereCartaoFrame builds: card (8 bytes), then the password (3).
std::vector<std::size_t> secretBytesOfCardInsert();
// The frame rtEnviaLiberacaoFrame builds for kind 2: the kind, the password
// (3 bytes), then the direction byte when one is sent.
std::vector<std::size_t> secretBytesOfPasswordRelease(bool withDirection);

}  // namespace vorn::commands
