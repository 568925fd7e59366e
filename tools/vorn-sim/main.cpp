// vorn-sim: simulated terminals on a pseudo-terminal or a serial port.

#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>
#include <vornsim/simulator.hpp>

namespace {
volatile std::sig_atomic_t parar = 0;
void aoSinal(int) { parar = 1; }
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated time-clock terminals on one serial line"};
  std::string relogios = "1";
  std::string dispositivo;
  vornsim::Configuracao cfg;
  app.add_option("--clocks", relogios, "Addresses served, as 1,2,5-8")->capture_default_str();
  app.add_option("--device", dispositivo, "Serve a serial device instead of a new pseudo-terminal");
  app.add_option("--records", cfg.registrosIniciais, "Records preloaded per terminal")->check(CLI::NonNegativeNumber);
  app.add_option("--delay", cfg.atrasoRespostaMs, "Pause before each reply, in ms")->check(CLI::NonNegativeNumber);
  app.add_option("--baud", cfg.baud, "Line speed")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_flag("--pace", cfg.ritmado, "Pace output at the line's speed");
  app.add_option("--seed", cfg.falhas.semente, "Seed of the fault dice");
  auto prob = CLI::Range(0.0, 1.0);
  app.add_option("--drop", cfg.falhas.descarta, "Probability of dropping a reply")->check(prob);
  app.add_option("--corrupt", cfg.falhas.corrompe, "Probability of corrupting a byte")->check(prob);
  app.add_option("--split", cfg.falhas.divide, "Probability of splitting a reply into pieces")->check(prob);
  app.add_option("--garbage", cfg.falhas.lixo, "Probability of garbage before a reply")->check(prob);
  app.add_option("--wrong-address", cfg.falhas.outroEndereco, "Probability of answering from another address")
      ->check(prob);
  app.add_option("--stop-mid-frame", cfg.falhas.paraNoMeio, "Probability of stopping in the middle of a reply")
      ->check(prob);
  app.add_option("--state", cfg.arquivoEstado, "Write every terminal's state as JSON to this file after each frame");
  CLI11_PARSE(app, argc, argv);

  try {
    cfg.relogios = vornsim::analisaRelogios(relogios);
    vornsim::Simulador sim(cfg);
    if (dispositivo.empty()) {
      std::cout << sim.abrePty() << std::endl;
    } else {
      sim.abreDispositivo(dispositivo, cfg.baud);
      std::cout << dispositivo << std::endl;
    }
    std::signal(SIGINT, aoSinal);
    std::signal(SIGTERM, aoSinal);
    sim.iniciar();
    while (!parar) pause();
    sim.parar();
  } catch (const std::exception& e) {
    std::cerr << "vorn-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
