/*
 * Answers each frame cut from the incoming bytes with the pieces its script returns, written in
 * order with their pauses. Received frames are kept under a mutex for the test to read.
 */
#include "support/scripted_terminal.hpp"

namespace vorn::test {

ScriptedTerminal::ScriptedTerminal(Script script) : script_(std::move(script)) {
  path_ = line_.openPty();
  line_.start({[this](std::string_view bytes) { answer(bytes); }, {}, {}});
}

ScriptedTerminal::~ScriptedTerminal() { line_.stop(); }

std::vector<std::string> ScriptedTerminal::frames() {
  std::lock_guard l(mutex_);
  return frames_;
}

void ScriptedTerminal::unplug() { line_.unplug(); }

void ScriptedTerminal::answer(std::string_view bytes) {
  cutter_.feed(bytes);
  while (auto cut = cutter_.next()) {
    const std::string& frame = *cut;
    {
      // Held only for the append, so frames() never waits for a script's pauses.
      std::lock_guard l(mutex_);
      frames_.push_back(frame);
    }
    // A stop or an unplug ends this frame's answer; later frames are still
    // counted as received.
    bool going = true;
    for (const Piece& piece : script_(frame)) {
      // The pause applies even when times is 0, which makes a piece a pure delay.
      going = going && line_.pause(piece.delayMs);
      for (int k = 0; k < piece.times && going; ++k) going = line_.writeAll(piece.bytes);
      if (!going) break;
    }
  }
}

}  // namespace vorn::test
