#include "demo.hpp"

#include <unistd.h>

#include <iostream>

#include <vornsim/simulator.hpp>

#include "session.hpp"

namespace vornctl {
namespace {

void passo(int n, const char* titulo) { std::cout << "\n== Step " << n << ": " << titulo << " ==\n"; }

// The simulator's record layout: sequence, date, time, card, direction.
std::string legivel(const std::string& d) {
  if (d.size() != 36) return d;
  return "#" + d.substr(0, 6) + "  " + d.substr(6, 2) + "/" + d.substr(8, 2) + "/" + d.substr(10, 2) + " " +
         d.substr(12, 2) + ":" + d.substr(14, 2) + ":" + d.substr(16, 2) + "  card " + d.substr(18, 16) + "  " +
         (d[34] == '0' ? "in" : "out");
}

}  // namespace

int executaDemo() {
  vornsim::Config cfg;
  cfg.clocks = {1, 2, 3};
  cfg.initialRecords = 4;
  cfg.paced = true;  // replies take their real wire time at 9600 baud
  vornsim::Simulator sim(cfg);
  std::string caminho = sim.openPty();
  sim.start();

  std::cout << "vornctl demo: three simulated terminals (addresses 1, 2, 3) with 4 stored records each,\n"
               "on the pseudo-terminal "
            << caminho << ", at 9600 baud, 8N1.\n";

  Conexao con;
  con.dispositivo = caminho;
  Sessao s(con);
  auto& l = s.linha();
  int pior = Feito;
  auto conta = [&](Saida r) { pior = std::max(pior, static_cast<int>(r)); };

  passo(1, "scan addresses 0 to 4 for terminals");
  int encontrados = 0;
  for (int r = 0; r <= 4; ++r) {
    l.baSolicitaStatus(r);
    auto res = s.resultado(r);
    bool ok = res.outcome == Result::Ok;
    encontrados += ok;
    std::cout << "  address " << r << ": " << (ok ? "terminal answered, status " + res.data : "no answer")
              << "\n";
  }

  passo(2, "set every clock to the present time");
  for (int r : {1, 2, 3}) conta(s.comando("clock set", r, [&] { l.baAtualizaData(r); }));

  passo(3, "program cards and an alternate code");
  conta(s.comando("cards add", 1, [&] { l.baInsereCartao(1, "0000000000001234", vorn::AcessoLivre, 1, 1); }));
  conta(s.comando("cards add", 2, [&] { l.baInsereCartao(2, "0000000000005678", vorn::AcessosQtd2, 0, 1); }));
  conta(s.comando("codes add", 1, [&] { l.baInsereCodAlternativo(1, "004321", "0000000000001234"); }));

  passo(4, "send the holiday list (1/1, 21/4, 7/9, 25/12) to all three");
  l.ResetaFeriados();
  for (auto [d, m] : {std::pair{1, 1}, {21, 4}, {7, 9}, {25, 12}}) l.IncluiFeriado(d, m);
  for (int r : {1, 2, 3}) conta(s.comando("holidays send", r, [&] { l.baAtualizaFeriados(r); }));

  passo(5, "show a message on terminal 1");
  conta(s.comando("message", 1, [&] { l.rtEnviaMsg(1, "BEM-VINDO"); }));

  passo(6, "release the turnstile of terminal 2 for an entry");
  conta(s.comando("release", 2, [&] { l.rtEnviaLiberacao(2, vorn::LiberaAcesso, std::nullopt, std::nullopt, vorn::LiberaEntrada); }));

  passo(7, "collect every record, deleting each one read");
  int total = 0;
  // Progress only where it cannot garble the records on the same terminal.
  const bool progresso = ::isatty(STDERR_FILENO) && !::isatty(STDOUT_FILENO);
  for (int r : {1, 2, 3}) {
    int n = 0;
    for (;;) {
      l.baColetaEliminando(r);
      auto res = s.resultado(r);
      if (res.outcome != Result::Ok || res.reply != "data") break;
      ++n;
      std::cout << "  clock " << r << "  " << legivel(res.data) << "\n";
      if (progresso) std::cerr << "\r  collecting clock " << r << ": " << n << " records" << std::flush;
    }
    if (progresso) std::cerr << "\n";
    total += n;
  }

  passo(8, "summary");
  auto estado = sim.state();
  std::cout << "  terminals found: " << encontrados << "\n"
            << "  records collected: " << total << "\n"
            << "  records left in the terminals: "
            << estado["1"]["records"].size() + estado["2"]["records"].size() + estado["3"]["records"].size() << "\n"
            << "  terminal 1 display: \"" << estado["1"]["display"].get<std::string>() << "\"\n"
            << "  terminal 3 holidays: " << estado["3"]["holidays"].dump() << "\n"
            << "  frames answered by the terminals: " << sim.counters().replies << "\n";
  sim.stop();
  bool certo = encontrados == 3 && total == 12 && pior == Feito;
  std::cout << "\n" << (certo ? "Demo finished: every step was a real exchange over the line." : "Demo finished with problems.")
            << "\n";
  return certo ? Feito : pior == Feito ? Interno : pior;
}

}  // namespace vornctl
