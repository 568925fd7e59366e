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
  void executa();
  bool escreveTudo(const std::string& bytes);

  Roteiro roteiro_;
  int mestre_ = -1;
  int escravo_ = -1;
  int parada_[2] = {-1, -1};
  std::string caminho_;
  std::mutex mutex_;
  std::vector<std::string> quadros_;
  std::thread thread_;
};

}  // namespace vorn::test

// The earlier name, for tests being edited elsewhere meanwhile.
namespace vorn::teste {
using Pedaco = test::Piece;
}  // namespace vorn::teste
