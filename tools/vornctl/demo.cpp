/*
 * Plays a fixed script against simulated terminals that run inside the same process and are
 * reached through a pseudo-terminal. The simulator is configured and started first, because the
 * session is opened on the path it hands back. Steps then go through that session: the scan and
 * the collection read each result themselves, while the other commands pass their exit codes to a
 * shared worst code. The closing summary compares the counts with what the configuration promises
 * and turns the outcome into the exit code.
 */
#include "demo.hpp"

#include <unistd.h>

#include <iostream>

#include <vornsim/simulator.hpp>

#include "session.hpp"

namespace vornctl {
namespace {

void step(int n, const char* title) { std::cout << "\n== Step " << n << ": " << title << " ==\n"; }

// The simulator's record layout: sequence, date, time, card, direction.
std::string readable(const std::string& d) {
  // Any other length is shown as it came, which also keeps the fixed offsets below within the
  // string. A record starting 000001 010224 083000 reads as "#000001  01/02/24 08:30:00".
  if (d.size() != 36) return d;
  return "#" + d.substr(0, 6) + "  " + d.substr(6, 2) + "/" + d.substr(8, 2) + "/" + d.substr(10, 2) + " " +
         d.substr(12, 2) + ":" + d.substr(14, 2) + ":" + d.substr(16, 2) + "  card " + d.substr(18, 16) + "  " +
         (d[34] == '0' ? "in" : "out");
}

}  // namespace

int runDemo() {
  vornsim::Config cfg;
  cfg.clocks = {1, 2, 3};
  cfg.initialRecords = 4;
  cfg.paced = true;  // replies take their real wire time at 9600 baud
  vornsim::Simulator sim(cfg);
  std::string path = sim.openPty();
  sim.start();

  std::cout << "vornctl demo: three simulated terminals (addresses 1, 2, 3) with 4 stored records each,\n"
               "on the pseudo-terminal "
            << path << ", at 9600 baud, 8N1.\n";

  LineOptions options;
  options.device = path;
  Session s(options, vorn::makeSystemSerialDevice());
  auto& l = s.line();
  int worstCode = ExitDone;
  // Keeps the numerically highest exit code, so a later step with a lower one cannot hide it.
  auto note = [&](ExitCode r) { worstCode = std::max(worstCode, static_cast<int>(r)); };

  step(1, "scan addresses 0 to 4 for terminals");
  int found = 0;
  for (int r = 0; r <= 4; ++r) {
    // No simulated terminal has address 0 or 4, so silence there is expected and is not passed to
    // note; the check at the end wants exactly 3 answers.
    l.baSolicitaStatus(r);
    auto res = s.result(r);
    bool ok = res.outcome == Result::Ok;
    found += ok;
    std::cout << "  address " << r << ": " << (ok ? "terminal answered, status " + res.data : "no answer") << "\n";
  }

  step(2, "set every clock to the present time");
  for (int r : {1, 2, 3}) note(s.command("clock set", r, [&] { l.baAtualizaData(r); }));

  step(3, "program cards and an alternate code");
  note(s.command("cards add", 1, [&] { l.baInsereCartao(1, "0000000000001234", vorn::AcessoLivre, 1, 1); }));
  note(s.command("cards add", 2, [&] { l.baInsereCartao(2, "0000000000005678", vorn::AcessosQtd2, 0, 1); }));
  note(s.command("codes add", 1, [&] { l.baInsereCodAlternativo(1, "004321", "0000000000001234"); }));

  step(4, "send the holiday list (1/1, 21/4, 7/9, 25/12) to all three");
  // The list is built once on the line object, then the same list is sent to each terminal.
  l.ResetaFeriados();
  for (auto [d, m] : {std::pair{1, 1}, {21, 4}, {7, 9}, {25, 12}}) l.IncluiFeriado(d, m);
  for (int r : {1, 2, 3}) note(s.command("holidays send", r, [&] { l.baAtualizaFeriados(r); }));

  step(5, "show a message on terminal 1");
  note(s.command("message", 1, [&] { l.rtEnviaMsg(1, "BEM-VINDO"); }));

  step(6, "release the turnstile of terminal 2 for an entry");
  note(s.command("release", 2,
                 [&] { l.rtEnviaLiberacao(2, vorn::LiberaAcesso, std::nullopt, std::nullopt, vorn::LiberaEntrada); }));

  step(7, "collect every record, deleting each one read");
  int total = 0;
  // Progress only where it cannot garble the records on the same terminal.
  const bool progress = ::isatty(STDERR_FILENO) && !::isatty(STDOUT_FILENO);
  for (int r : {1, 2, 3}) {
    int n = 0;
    // Any result other than a data reply ends the loop, a failure included. Such a failure is not
    // noted, but it shows up as a total below 12.
    for (;;) {
      l.baColetaEliminando(r);
      auto res = s.result(r);
      if (res.outcome != Result::Ok || res.reply != "data") break;
      ++n;
      std::cout << "  clock " << r << "  " << readable(res.data) << "\n";
      if (progress) std::cerr << "\r  collecting clock " << r << ": " << n << " records" << std::flush;
    }
    if (progress) std::cerr << "\n";
    total += n;
  }

  step(8, "summary");
  // Taken before sim.stop(), while the simulator is still running.
  auto state = sim.state();
  std::cout << "  terminals found: " << found << "\n"
            << "  records collected: " << total << "\n"
            << "  records left in the terminals: "
            << state["1"]["records"].size() + state["2"]["records"].size() + state["3"]["records"].size() << "\n"
            << "  terminal 1 display: \"" << state["1"]["display"].get<std::string>() << "\"\n"
            << "  terminal 3 holidays: " << state["3"]["holidays"].dump() << "\n"
            << "  frames answered by the terminals: " << sim.counters().replies << "\n";
  sim.stop();
  // 12 is 3 terminals with 4 initial records each; change the configuration above and these
  // numbers must follow.
  bool allWell = found == 3 && total == 12 && worstCode == ExitDone;
  std::cout << "\n"
            << (allWell ? "Demo finished: every step was a real exchange over the line."
                        : "Demo finished with problems.")
            << "\n";
  // When each noted command succeeded but a count is off, worstCode is still ExitDone, so
  // ExitInternal is returned to keep the run from passing as a success.
  return allWell ? ExitDone : worstCode == ExitDone ? ExitInternal : worstCode;
}

}  // namespace vornctl
