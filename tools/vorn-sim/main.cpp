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

// A validator that runs the option's own parser and shows what it refused.
template <typename Parse>
CLI::Validator parsedBy(Parse parse, const std::string& name) {
  // CLI11 takes a returned text as the refusal and an empty one as acceptance, so the parser's own
  // exception text becomes the message. The parsed value is thrown away here; main parses the text
  // again once the whole command line is accepted.
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        try {
          parse(text);
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
        return {};
      },
      name);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vorn-sim: simulated time-clock terminals on one serial line"};
  app.set_version_flag("--version", std::string("vorn-sim ") + VORN_TOOLS_VERSION);
  std::string clocks = "1";
  std::string device;
  vornsim::Config cfg;
  app.add_option("--clocks", clocks, "Addresses served, 0 to 32, as 1,2,5-8")
      ->capture_default_str()
      ->check(parsedBy(vornsim::parseAddresses, "ADDRESSES"));
  app.add_option("--device", device, "Serve a serial device (a terminal) instead of a new pseudo-terminal");
  std::string listenAddress;
  app.add_option("--listen", listenAddress,
                 "Serve the line over raw TCP instead: tcp:PORT or tcp:HOST:PORT (loopback unless a host is given; "
                 "port 0 picks one); prints the tcp:// URL to open")
      ->excludes("--device");
  app.add_option("--records", cfg.initialRecords, "Records preloaded per terminal, 0 to 999999")
      ->check(CLI::Range(0, 999999));
  app.add_option("--delay", cfg.replyDelayMs, "Pause before each reply, 0 to 3600000 ms")
      ->check(CLI::Range(0, 3'600'000));
  app.add_option("--baud", cfg.baud, "Line speed: 1200 to 115200")
      ->check(CLI::IsMember(BaudRates))
      ->capture_default_str();
  app.add_flag("--pace", cfg.paced,
               "Pace the line: each reply byte reaches the host when its last bit would have, a request counts "
               "as arrived when its last byte would have");
  std::string framing = "8N1";
  app.add_option("--framing", framing, "Character framing for pacing and --device: data bits, parity, stop bits")
      ->capture_default_str()
      ->check(parsedBy(
          [](const std::string& t) {
            // Parses into a throwaway Config, so that checking the text leaves cfg alone; the
            // accepted text is applied to cfg further down.
            vornsim::Config c;
            vornsim::parseFraming(t, c);
          },
          "FRAMING"));
  // Seeds two generators: the simulator's own, for the options from --drop to --stop-mid-frame,
  // and the one in Misbehaving, which mixes in a constant.
  app.add_option("--seed", cfg.faults.seed, "Seed of the fault dice");
  auto prob = CLI::Range(0.0, 1.0);
  // Drop, wrong address, stop mid-frame and corrupt exclude one another: sendReply tries them in
  // that order and the first hit wins. Garbage and split are rolled separately and can come on
  // top, except on a dropped reply. With only --drop 0.5 and --corrupt 0.5, about a quarter of the
  // replies are corrupted.
  app.add_option("--drop", cfg.faults.drop, "Probability of dropping a reply")->check(prob);
  app.add_option("--corrupt", cfg.faults.corrupt, "Probability of corrupting a byte")->check(prob);
  app.add_option("--split", cfg.faults.split, "Probability of splitting a reply into pieces")->check(prob);
  app.add_option("--garbage", cfg.faults.garbage, "Probability of garbage before a reply")->check(prob);
  app.add_option("--wrong-address", cfg.faults.otherAddress, "Probability of answering from another address")
      ->check(prob);
  app.add_option("--stop-mid-frame", cfg.faults.stopMidFrame, "Probability of stopping in the middle of a reply")
      ->check(prob);
  // The knobs from here on belong to Misbehaving::plan, which sendReply asks first: a reply it
  // takes skips the dice above entirely.
  auto& f = cfg.faults;
  app.add_option("--previous-reply", f.previousReply,
                 "Probability of sending a reply again unprompted, --previous-reply-ms later")
      ->check(prob);
  app.add_option("--previous-reply-ms", f.previousReplyMs, "Pause before the repeated reply, 0 to 60000 ms")
      ->check(CLI::Range(0, 60'000))
      ->capture_default_str();
  app.add_option("--late", f.lateReply, "Probability of holding a reply --late-ms (past the host's time-out)")
      ->check(prob);
  app.add_option("--late-ms", f.lateReplyMs, "How long a late reply is held, 0 to 60000 ms")
      ->check(CLI::Range(0, 60'000))
      ->capture_default_str();
  app.add_option("--stray-byte", f.strayByte, "Probability of a few bytes, one of them 0xFE, before a reply")
      ->check(prob);
  app.add_option("--bogus-length", f.bogusLength,
                 "Probability of a frame start with a length byte no payload matches before a reply")
      ->check(prob);
  app.add_option("--flood", f.flood, "Probability of --flood-bytes of noise at full speed after a reply")->check(prob);
  app.add_option("--flood-bytes", f.floodBytes, "Size of a flood, 1 to 67108864 bytes")
      ->check(CLI::Range(1, 64 * 1024 * 1024))
      ->capture_default_str();
  app.add_option("--hang-up", f.hangUp, "Probability of closing the line in the middle of a reply")->check(prob);
  app.add_option("--slow", f.slowBytes, "Probability of sending a reply one byte every --slow-ms")->check(prob);
  app.add_option("--slow-ms", f.slowByteMs, "Pause before each byte of a slow reply, 0 to 60000 ms")
      ->check(CLI::Range(0, 60'000))
      ->capture_default_str();
  app.add_option("--echo", f.echo, "Probability of echoing the request before the reply")->check(prob);
  // An address here need not be among --clocks: an entry for one that is not served is accepted
  // and never looked up.
  std::string misbehaving;
  app.add_option("--misbehave", misbehaving,
                 "Addresses that misbehave on every reply, as 7=late,8=echo (kinds: previous-reply, late, "
                 "stray-byte, bogus-length, flood, hang-up, slow, echo)")
      ->check(parsedBy(vornsim::parseMisbehavingAddresses, "ADDRESS=KIND,..."));
  app.add_option(
      "--state", cfg.stateFile,
      "Write every terminal's state as JSON to this file when it changed (at most every 200 ms) and on exit");
  app.footer(
      "Exit codes: 0 stopped by SIGINT or SIGTERM, 1 internal error, 2 bad arguments, "
      "5 the line could not be opened.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, and exit gives 0 for them; its codes
    // for real errors are all folded into 2.
    return app.exit(e) == 0 ? Done : BadArguments;
  }

  // Blocked before the line's thread starts, which inherits the mask: the
  // signals are then taken here, by sigwait, whatever the thread is doing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Ranges are expanded: 1,2,5-8 becomes the six addresses 1, 2, 5, 6, 7 and 8. These three
    // fields must be filled before the Simulator is built, because it gets its own copy of cfg and
    // later changes here would not reach it.
    cfg.clocks = vornsim::parseAddresses(clocks);
    vornsim::parseFraming(framing, cfg);
    cfg.faults.misbehavingAddresses = vornsim::parseMisbehavingAddresses(misbehaving);
    // Building it already writes the state file once if --state is given; a path that cannot be
    // written throws std::invalid_argument, so the program ends with 2 before a line is opened.
    vornsim::Simulator sim(cfg);
    // Declared after sim, so that an exception destroys the listener, and joins its thread, before
    // the simulator whose pseudo-terminal it has open.
    std::unique_ptr<vornsim::TcpListener> network;
    if (!listenAddress.empty()) {
      network = std::make_unique<vornsim::TcpListener>(listenAddress, sim.openPty());
      // std::endl flushes, so a program reading this through a pipe gets the URL before main goes
      // to sleep in sigwait.
      std::cout << network->url() << std::endl;
    } else if (device.empty()) {
      std::cout << sim.openPty() << std::endl;
    } else {
      sim.openDevice(device, cfg.baud);
      std::cout << device << std::endl;
    }
    sim.start();
    int signalNumber = 0;
    sigwait(&signals, &signalNumber);
    // The listener goes first, ending its client and its thread while the simulator still runs;
    // stop then ends the line's thread and writes the state a last time if it changed.
    network.reset();
    sim.stop();
  } catch (const std::invalid_argument& e) {
    std::cerr << "vorn-sim: " << e.what() << "\n";
    return BadArguments;
  } catch (const std::runtime_error& e) {
    // A port that cannot be bound or a device that cannot be opened lands here.
    // std::invalid_argument is a logic_error, so this handler and the one before do not overlap.
    std::cerr << "vorn-sim: " << e.what() << "\n";
    return LineError;
  } catch (const std::exception& e) {
    std::cerr << "vorn-sim: " << e.what() << "\n";
    return Internal;
  }
  return Done;
}
