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
  int atrasoMs = 0;  // pause before this piece
  std::string bytes;
  int vezes = 1;  // written this many times over (a flood without a copy of it)
};

class ScriptedTerminal {
 public:
  // The script: the pieces to send back for a frame (none for silence).
  using Roteiro = std::function<std::vector<Piece>(const std::string& quadro)>;

  explicit ScriptedTerminal(Roteiro roteiro);
  ~ScriptedTerminal();
  ScriptedTerminal(const ScriptedTerminal&) = delete;
  ScriptedTerminal& operator=(const ScriptedTerminal&) = delete;

  // Path of the end the host opens.
  const std::string& caminho() const { return caminho_; }
  // Frames received so far.
  std::vector<std::string> quadros();
  // Closes the terminal's end, as an unplugged adapter.
  void desliga();

 private:
  void answer(std::string_view bytes);

  Roteiro roteiro_;
  std::string caminho_;
  std::mutex mutex_;
  std::vector<std::string> quadros_;
  wire::FrameCutter recebido_;
  // Last: its thread, which uses the members above, ends first.
  support::LineThread line_;
};

}  // namespace vorn::test

// The earlier name, for tests being edited elsewhere meanwhile.
namespace vorn::teste {
using Pedaco = test::Piece;
}  // namespace vorn::teste
