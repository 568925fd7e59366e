// vorn-sim: simulated terminals on a pseudo-terminal or a serial port.
//
// Exit codes: 0 stopped by SIGINT or SIGTERM, 1 internal error, 2 bad
// arguments, 5 the line could not be opened.

#include <csignal>
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <vornsim/simulator.hpp>

#include "listen.hpp"

namespace {

enum Exit : int { Done = 0, Internal = 1, BadArguments = 2, LineError = 5 };

// The baud rates a serial port is set to; anything else would silently
// become 9600.
const std::set<int> BaudRates{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vorn-sim: simulated time-clock terminals on one serial line"};
  app.set_version_flag("--version", std::string("vorn-sim ") + VORN_TOOLS_VERSION);
  std::string relogios = "1";
  std::string dispositivo;
  vornsim::Configuracao cfg;
  app.add_option("--clocks", relogios, "Addresses served, 0 to 32, as 1,2,5-8")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& texto) -> std::string {
            try {
              vornsim::analisaRelogios(texto);
            } catch (const std::invalid_argument& e) {
              return e.what();
            }
            return {};
          },
          "ADDRESSES"));
  app.add_option("--device", dispositivo, "Serve a serial device (a terminal) instead of a new pseudo-terminal");
  std::string escuta;
  app.add_option("--listen", escuta,
                 "Serve the line over raw TCP instead: tcp:PORT or tcp:HOST:PORT (loopback unless a host is given; "
                 "port 0 picks one); prints the tcp:// URL to open")
      ->excludes("--device");
  app.add_option("--records", cfg.registrosIniciais, "Records preloaded per terminal, 0 to 999999")
      ->check(CLI::Range(0, 999999));
  app.add_option("--delay", cfg.atrasoRespostaMs, "Pause before each reply, 0 to 3600000 ms")
      ->check(CLI::Range(0, 3'600'000));
  app.add_option("--baud", cfg.baud, "Line speed: 1200 to 115200")
      ->check(CLI::IsMember(BaudRates))
      ->capture_default_str();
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
  auto& f = cfg.falhas;
  app.add_option("--previous-reply", f.previousReply,
                 "Probability of sending a reply again unprompted, --previous-reply-ms later")->check(prob);
  app.add_option("--previous-reply-ms", f.previousReplyMs, "Pause before the repeated reply, 0 to 60000 ms")
      ->check(CLI::Range(0, 60'000))->capture_default_str();
  app.add_option("--late", f.lateReply, "Probability of holding a reply --late-ms (past the host's time-out)")
      ->check(prob);
  app.add_option("--late-ms", f.lateReplyMs, "How long a late reply is held, 0 to 60000 ms")
      ->check(CLI::Range(0, 60'000))->capture_default_str();
  app.add_option("--stray-byte", f.strayByte, "Probability of a few bytes, one of them 0xFE, before a reply")
      ->check(prob);
  app.add_option("--bogus-length", f.bogusLength,
                 "Probability of a frame start with a length byte no payload matches before a reply")->check(prob);
  app.add_option("--flood", f.flood, "Probability of --flood-bytes of noise at full speed after a reply")
      ->check(prob);
  app.add_option("--flood-bytes", f.floodBytes, "Size of a flood, 1 to 67108864 bytes")
      ->check(CLI::Range(1, 64 * 1024 * 1024))->capture_default_str();
  app.add_option("--hang-up", f.hangUp, "Probability of closing the line in the middle of a reply")->check(prob);
  app.add_option("--slow", f.slowBytes, "Probability of sending a reply one byte every --slow-ms")->check(prob);
  app.add_option("--slow-ms", f.slowByteMs, "Pause before each byte of a slow reply, 0 to 60000 ms")
      ->check(CLI::Range(0, 60'000))->capture_default_str();
  app.add_option("--echo", f.echo, "Probability of echoing the request before the reply")->check(prob);
  std::string misbehaving;
  app.add_option("--misbehave", misbehaving,
                 "Addresses that misbehave on every reply, as 7=late,8=echo (kinds: previous-reply, late, "
                 "stray-byte, bogus-length, flood, hang-up, slow, echo)")
      ->check(CLI::Validator(
          [](std::string& texto) -> std::string {
            try {
              vornsim::parseMisbehavingAddresses(texto);
            } catch (const std::invalid_argument& e) {
              return e.what();
            }
            return {};
          },
          "ADDRESS=KIND,..."));
  app.add_option("--state", cfg.arquivoEstado, "Write every terminal's state as JSON to this file when it changed (at most every 200 ms) and on exit");
  app.footer("Exit codes: 0 stopped by SIGINT or SIGTERM, 1 internal error, 2 bad arguments, "
             "5 the line could not be opened.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? Done : BadArguments;
  }

  // Blocked before the line's thread starts, which inherits the mask: the
  // signals are then taken here, by sigwait, whatever the thread is doing.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  try {
    cfg.relogios = vornsim::analisaRelogios(relogios);
    cfg.falhas.misbehavingAddresses = vornsim::parseMisbehavingAddresses(misbehaving);
    vornsim::Simulador sim(cfg);
    std::unique_ptr<vornsim::TcpListener> rede;
    if (!escuta.empty()) {
      rede = std::make_unique<vornsim::TcpListener>(escuta, sim.abrePty());
      std::cout << rede->url() << std::endl;
    } else if (dispositivo.empty()) {
      std::cout << sim.abrePty() << std::endl;
    } else {
      sim.abreDispositivo(dispositivo, cfg.baud);
      std::cout << dispositivo << std::endl;
    }
    sim.iniciar();
    int sinal = 0;
    sigwait(&sinais, &sinal);
    rede.reset();
    sim.parar();
  } catch (const std::invalid_argument& e) {
    std::cerr << "vorn-sim: " << e.what() << "\n";
    return BadArguments;
  } catch (const std::runtime_error& e) {
    std::cerr << "vorn-sim: " << e.what() << "\n";
    return LineError;
  } catch (const std::exception& e) {
    std::cerr << "vorn-sim: " << e.what() << "\n";
    return Internal;
  }
  return Done;
}
