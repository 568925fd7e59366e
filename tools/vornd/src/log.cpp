#include "log.hpp"

#include <unistd.h>

namespace vornd {

void log(Priority p, const std::string& message) {
  // One write per line, so that lines from several threads never interleave.
  std::string line = "<" + std::to_string(static_cast<int>(p)) + ">" + message + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

}  // namespace vornd
