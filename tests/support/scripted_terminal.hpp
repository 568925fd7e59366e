#pragma once
// A small scripted terminal on a pseudo-terminal pair: the line's thread
// (the simulator's, support/line_thread.hpp) reads the frames the host
// writes and answers what the script says, piece by piece, with pauses, on
// purpose misbehaving when asked.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/line_thread.hpp"
#include "support/wire.hpp"

namespace vorn::test {

struct Piece {
  int delayMs = 0;  // pause before this piece
  std::string bytes;
  int times = 1;  // written this many times over (a flood without a copy of it)
};

class ScriptedTerminal {
 public:
  // The script: the pieces to send back for a frame (none for silence).
  using Script = std::function<std::vector<Piece>(const std::string& frame)>;

  explicit ScriptedTerminal(Script script);
  ~ScriptedTerminal();
  ScriptedTerminal(const ScriptedTerminal&) = delete;
  ScriptedTerminal& operator=(const ScriptedTerminal&) = delete;

  // Path of the end the host opens.
  const std::string& path() const { return path_; }
  // Frames received so far.
  std::vector<std::string> frames();
  // Closes the terminal's end, as an unplugged adapter.
  void unplug();

 private:
  void answer(std::string_view bytes);

  Script script_;
  std::string path_;
  std::mutex mutex_;
  std::vector<std::string> frames_;
  wire::FrameCutter cutter_;
  // Last: its thread, which uses the members above, ends first.
  support::LineThread line_;
};

}  // namespace vorn::test
