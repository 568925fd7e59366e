#pragma once
// A serial device for fuzzing: it records what is written and hands the
// instance its scripted reply at once, inside write(), so that no command
// ever waits on a timer.

#include <string>
#include <vector>

#include "support/null_device.hpp"
#include "support/wire.hpp"

namespace vorn::fuzz {

class SyncDevice final : public test::NullDevice {
 public:
  std::vector<std::string> writes;
  // Pieces to deliver after the next write; when empty, an acknowledge from
  // the address byte as sent (a valid reply for 0..99, another address's for
  // 100..159).
  std::vector<std::string> script;

  void write(std::string_view q) override {
    writes.emplace_back(q);
    if (script.empty()) {
      deliver(wire::frame(q.size() > 1 ? static_cast<uint8_t>(q[1]) : 0, 0x0F));
      return;
    }
    auto pieces = std::move(script);
    script.clear();
    for (const auto& p : pieces) deliver(p);
  }
};

}  // namespace vorn::fuzz
