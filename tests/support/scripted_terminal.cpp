#include "support/scripted_terminal.hpp"

namespace vorn::test {

ScriptedTerminal::ScriptedTerminal(Roteiro roteiro) : roteiro_(std::move(roteiro)) {
  caminho_ = line_.openPty();
  line_.start({[this](std::string_view bytes) { answer(bytes); }, {}, {}});
}

ScriptedTerminal::~ScriptedTerminal() { line_.stop(); }

std::vector<std::string> ScriptedTerminal::quadros() {
  std::lock_guard l(mutex_);
  return quadros_;
}

void ScriptedTerminal::desliga() { line_.unplug(); }

void ScriptedTerminal::answer(std::string_view bytes) {
  recebido_.feed(bytes);
  while (auto proximo = recebido_.next()) {
    const std::string& quadro = *proximo;
    {
      std::lock_guard l(mutex_);
      quadros_.push_back(quadro);
    }
    // A stop or an unplug ends this frame's answer; later frames are still
    // counted as received.
    bool going = true;
    for (const Piece& pedaco : roteiro_(quadro)) {
      going = going && line_.pause(pedaco.atrasoMs);
      for (int k = 0; k < pedaco.vezes && going; ++k) going = line_.writeAll(pedaco.bytes);
      if (!going) break;
    }
  }
}

}  // namespace vorn::test
