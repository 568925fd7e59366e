#pragma once
// A small scripted terminal on a pseudo-terminal pair: a thread reads the
// frames the host writes and answers what the script says, piece by piece,
// with pauses, on purpose misbehaving when asked.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  const std::string& caminho() const { return path_; }  // old name, for files not yet renamed
  // Frames received so far.
  std::vector<std::string> frames();
  // Closes the terminal's end, as an unplugged adapter.
  void unplug();

 private:
  void run();
  bool writeAll(const std::string& bytes);

  Script script_;
  int master_ = -1;
  int slave_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
  std::mutex mutex_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace vorn::test

// Old names, for files not yet renamed.
namespace vorn::teste {
using test::ScriptedTerminal;
using Pedaco = test::Piece;
}  // namespace vorn::teste
