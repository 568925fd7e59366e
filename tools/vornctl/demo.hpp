#pragma once

namespace vornctl {
// The guided demonstration: simulated terminals on a pseudo-terminal, and
// every step a real exchange over the line. Returns the exit code.
int runDemo();
}  // namespace vornctl
