#pragma once
// The reply decoder's rules, written as plainly as possible to check the
// decoder against: for each end position in turn, try every start byte that
// could end there. O(n * 261); for tests and fuzzing only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire.hpp"

namespace vorn::test {

struct ScannedFrame {
  std::size_t start = 0;
  std::size_t end = 0;  // position of the end byte F0
  std::string raw;
};

struct ScanResult {
  std::vector<ScannedFrame> frames;
  // Candidates that reached their declared end and failed there.
  std::size_t invalid = 0;
  // Start of the earliest candidate still open after the last byte.
  std::optional<std::size_t> earliestOpen;
};

// `resets` (ascending) are the byte counts after which the decoder was reset:
// no candidate survives a reset.
inline ScanResult slowScan(std::string_view s, std::span<const std::size_t> resets = {}) {
  constexpr std::size_t Longest = 261;
  auto at = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  ScanResult out;
  std::size_t base = 0;  // no candidate starts before it
  std::size_t nextReset = 0;
  auto applyResets = [&](std::size_t upTo) {
    for (; nextReset < resets.size() && resets[nextReset] <= upTo; ++nextReset)
      base = std::max(base, resets[nextReset]);
  };
  for (std::size_t end = 0; end < s.size(); ++end) {
    applyResets(end);
    const std::size_t first = std::max(base, end + 1 >= Longest ? end + 1 - Longest : 0);
    // Every valid frame ending here, the latest start (the shortest) first.
    std::vector<ScannedFrame> here;
    for (std::size_t start = first; start + 5 <= end; ++start) {
      if (at(start) != 0xFE || at(start + 1) == 0xFE) continue;
      if (start + 5 + at(start + 3) != end) continue;
      if (wire::frameAt(s, start)) here.push_back({start, end, std::string(s.substr(start, end - start + 1))});
      else ++out.invalid;
    }
    out.frames.insert(out.frames.end(), here.rbegin(), here.rend());
    if (!here.empty()) base = end + 1;
  }
  applyResets(s.size());
  for (std::size_t start = std::max(base, s.size() >= Longest ? s.size() - Longest : 0); start < s.size(); ++start) {
    if (at(start) != 0xFE) continue;
    if (start + 1 < s.size() && at(start + 1) == 0xFE) continue;
    if (start + 3 < s.size() && start + 5 + at(start + 3) < s.size()) continue;  // already ended
    out.earliestOpen = start;
    break;
  }
  return out;
}

}  // namespace vorn::test
