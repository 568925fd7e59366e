// The library against the simulator over a pseudo-terminal, the simulator's
// misbehaviours against the retries, and the command-line tools.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>

#include "commands/frames.hpp"
#include "commands/secret_bytes.hpp"
#include "component/component_state.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Runs the library in this process against a simulator at the other end of a pseudo-terminal. A
// test sends through `c` and then asks `sim` what the terminal holds, so both the reply and its
// effect are checked. SetUp() serves terminals 1, 2 and 5 with three records each; any other
// address stays silent.
class AgainstTheSimulator : public ::testing::Test {
 protected:
  // The order matters: openPty() gives the path that InitComPort() opens, and the simulator is
  // serving before the component can send. ASSERT_TRUE returns from this function only, but Google
  // Test also skips the test body after a fatal failure under SetUp().
  void start(vornsim::Config cfg) {
    sim = std::make_unique<vornsim::Simulator>(cfg);
    devicePath = sim->openPty();
    sim->start();
    c = std::make_unique<cVornDll>();
    ASSERT_TRUE(c->InitComPort(devicePath, cfg.baud, "N", 8, "1"));
  }
  void SetUp() override {
    vornsim::Config cfg;
    cfg.clocks = {1, 2, 5};
    cfg.initialRecords = 3;
    start(cfg);
  }
  // The component goes first, so that its end of the line is given up while the simulator still
  // exists.
  void TearDown() override {
    c.reset();
    sim.reset();
  }
  // Asks the simulator again at each call, so a check sees the state after the latest command. The
  // state is keyed by the address in decimal, "1" for terminal 1.
  json terminal(int r) { return sim->state()[std::to_string(r)]; }
  // Gives the kind of the last reply after checking that one came. It uses EXPECT, so after a
  // failure the test goes on and the kind is compared as well. A terminal's refusal counts as a
  // reply here: OK with MensagemErro.
  FuncaoRelogio ok(int r) {
    EXPECT_EQ(c->chegaramDadosRelogio(r), OK);
    return c->getFuncaoRelogio(r);
  }

  // Declared before `c`, so that it is also destroyed after it should TearDown() not have emptied
  // both.
  std::unique_ptr<vornsim::Simulator> sim;
  std::unique_ptr<cVornDll> c;
  std::string devicePath;
};

// The commands that act at once on terminal 1. Where the reply alone would prove little, the test
// compares the field of the terminal's state that the command should have changed.
TEST_F(AgainstTheSimulator, EveryOnlineMethodIsUnderstood) {
  c->rtInsereCartao(1, "1234567890123456", "654321");
  EXPECT_EQ(ok(1), MensagemOK);
  // The state shows no password, so the simulator is asked whether this one matches.
  EXPECT_TRUE(sim->passwordMatches(1, "1234567890123456", "654321"));
  EXPECT_EQ(terminal(1).dump().find("654321"), std::string::npos) << "the dump never shows a password";
  c->rtRetiraCartao(1, "1234567890123456");
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_TRUE(terminal(1)["cards"].empty());
  c->rtInsereCartao(1, "1111111111111111", "000000");
  c->rtLimpaListaControle(1);
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_TRUE(terminal(1)["cards"].empty());

  // The state holds the clock as DDMMYYhhmm: 2024-03-01 10:20:30 gives 01 03 24 10 20. The
  // comparison stops after ten characters, before the seconds.
  c->rtAtualizaData(1, DataHora{std::string("2024-03-01 10:20:30")});
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_EQ(terminal(1)["clock"].get<std::string>().substr(0, 10), "0103241020");
  c->rtTipoAcionamento(1, CatracaCofre2Leitores);
  EXPECT_EQ(terminal(1)["actuator_online"], 16);
  // Short texts are filled up with spaces to the 16 characters of the display: "OLA" and 13
  // spaces.
  c->rtEnviaMsg(1, "OLA");
  EXPECT_EQ(terminal(1)["display"], "OLA             ");
  c->rtEnviaLiberacao(1, LiberaAcessoRespNumCartao, std::nullopt, "0000000000000042", LiberaAmbos);
  EXPECT_EQ(ok(1), MensagemOK);
  // The parentheses around the json keep its commas from splitting the macro's arguments, as
  // braces do not protect them. The same form is used throughout the tests.
  EXPECT_EQ(terminal(1)["release"], (json{{"kind", 3}, {"card", "0000000000000042"}, {"direction", 2}}));
  c->rtEnviaLiberacao(1, LiberaAcessoComSenha, "123456");
  EXPECT_EQ(terminal(1)["release"]["password"], "******");
  c->rtEnviaSinalSonoro(1, LeituraOK);
  EXPECT_EQ(terminal(1)["beep"], 4);
  c->rtTipoViolacao(1, AcionamentoSirene, SonoroInterno);
  EXPECT_EQ(terminal(1)["violation"], (json{2, 1}));
  // Six settings come back as eight values. The fifth and the last are 0 here and match no
  // argument, and the 12 lands in seventh place.
  c->rtParametros(1, ConsultaListaCartaoSenha, BloqueiaTodosCartoes, Habilitada, Habilitada, ListaBloqueios, 12);
  EXPECT_EQ(terminal(1)["parameters"], (json{4, 1, 1, 1, 0, 1, 12, 0}));
  c->rtLerTeclado(1, FinalizadorEnter, ZerosEsquerda, 8);
  EXPECT_EQ(terminal(1)["keypad"], (json{1, 1, 8}));

  // Keeping and deleting differ only in what stays behind: after the first command all three
  // records are there and the reply equals the first of them, after the second two are left.
  c->rtColetaMantendo(1);
  EXPECT_EQ(ok(1), MensagemTemDados);
  EXPECT_EQ(c->getDadosRelogio(1), terminal(1)["records"][0]);
  EXPECT_EQ(terminal(1)["records"].size(), 3u);
  c->rtColetaEliminando(1);
  EXPECT_EQ(ok(1), MensagemTemDados);
  EXPECT_EQ(terminal(1)["records"].size(), 2u);
}

// The commands that change what terminal 2 stores, then its record buffer. The buffer part works
// through the three initial records in order, so a step added or moved there changes the numbers
// expected after it.
TEST_F(AgainstTheSimulator, EveryProgrammingMethodIsUnderstood) {
  c->baInsereCartao(2, "0000000000000777", AcessosQtd3, 4, 12);
  EXPECT_EQ(ok(2), MensagemOK);
  // The three arguments come back in order in one string of six digits: 3, then 4, then 12.
  EXPECT_EQ(sim->cardAttributes(2, "0000000000000777"), "034012");
  c->baRetiraCartao(2, "0000000000000777");
  EXPECT_TRUE(terminal(2)["cards"].empty());
  c->baInsereCodAlternativo(2, "123456", "0000000000000777");
  EXPECT_EQ(terminal(2)["alternate_codes"], (json{{"123456", "0000000000000777"}}));
  c->baRetiraCodAlternativo(2, "123456");
  EXPECT_TRUE(terminal(2)["alternate_codes"].empty());

  // The holiday list is built in the component, as neither ResetaFeriados() nor IncluiFeriado()
  // takes an address; baAtualizaFeriados() sends it whole. The reset comes first so that only the
  // two dates added here go out. The arguments are day, then month.
  c->ResetaFeriados();
  c->IncluiFeriado(1, 5);
  c->IncluiFeriado(15, 11);
  c->baAtualizaFeriados(2);
  EXPECT_EQ(terminal(2)["holidays"], (json{"01/05", "15/11"}));
  c->baLimpaProgramacao(2, Feriados);
  EXPECT_TRUE(terminal(2)["holidays"].empty());

  c->baAtualizaData(2, DataHora{std::string("2031-12-31 23:59:00")});
  // DDMMYYhh, so 31 12 31 23. The minutes are left out of the comparison.
  EXPECT_EQ(terminal(2)["clock"].get<std::string>().substr(0, 8), "31123123");
  c->baProgramaMsg(2, Entrada, "ENTRADA");
  EXPECT_EQ(terminal(2)["messages"]["15"], "ENTRADA         ");
  c->baProgramaAcionamento(2, CatracaBidirecionalDepSensor, "0030");
  // The programmed actuator is kept apart from the one rtTipoAcionamento() sets, which shows as
  // actuator_online.
  EXPECT_EQ(terminal(2)["actuator_programmed"], 10);
  EXPECT_EQ(terminal(2)["actuation_time"], "0030");
  // Four windows, each as start hour and minute, then end hour and minute. Here they are
  // 08:00-12:00 and 13:00-17:30; the two unused windows are sent as zeros.
  c->baAlteraTurno(2, 7, 8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(terminal(2)["shifts"]["7"], (json{8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The seven codes are given from Monday to Sunday, so the closing 0 is Sunday's and moves to the
  // front: 1 to 6, then 0, becomes 0, 1 to 6.
  c->baAlteraJornada(2, 3, 1, 2, 3, 4, 5, 6, 0);
  EXPECT_EQ(terminal(2)["schedules"]["3"], (json{0, 1, 2, 3, 4, 5, 6})) << "Sunday first on the wire";
  // The seven switches also run from Monday to Sunday; the second and the sixth are off, which
  // gives false for "tue" and "sat" below.
  c->baProgramaSirene(2, 4, 12, 30, Externo, 10, Ligado, Desligado, Ligado, Ligado, Ligado, Desligado, Ligado);
  auto siren = terminal(2)["sirens"]["4"];
  EXPECT_EQ(siren["time"], "12:30");
  EXPECT_EQ(siren["type"], 1);
  EXPECT_EQ(
      siren["rings"],
      (json{
          {"mon", true}, {"tue", false}, {"wed", true}, {"thu", true}, {"fri", true}, {"sat", false}, {"sun", true}}));
  c->baProgramaContadorAcesso(2, 6, 45);
  EXPECT_EQ(terminal(2)["access_counter"], "06:45");
  c->baProgramaAmostragem(2, 200);
  EXPECT_EQ(terminal(2)["sampling"], 200);
  c->baProgramaHorarioVerao(2, 5, 11, 21, 2);
  EXPECT_EQ(terminal(2)["daylight_saving"], "05/11-21/02");

  // The record buffer.
  c->baColetaMantendo(2);
  EXPECT_EQ(ok(2), MensagemTemDados);
  // Copied now, because getDadosRelogio(2) gives the latest reply and the status request below
  // replaces it. The length is checked at the end of the test.
  std::string first = c->getDadosRelogio(2);
  // Saves the pointer at 1, after one record read. Two more collections take it to 3, and the
  // restore brings it back to 1.
  c->baSalvaPonteiroColeta(2);
  c->baColetaMantendo(2);
  c->baColetaMantendo(2);
  EXPECT_EQ(terminal(2)["pointer"], 3);
  c->baRestauraPonteiroColeta(2);
  EXPECT_EQ(terminal(2)["pointer"], 1);
  c->baColetaEliminando(2);
  EXPECT_EQ(terminal(2)["records"].size(), 2u);
  c->baIniciaBackUp(2);
  EXPECT_EQ(terminal(2)["backup"], 2);
  c->baSolicitaStatus(2);
  EXPECT_EQ(ok(2), MensagemStatus);
  std::string status = c->getDadosRelogio(2);
  // ASSERT, because the substr() below needs a reply at least that long. Of the two records left
  // one lies after the pointer, hence "0001".
  ASSERT_EQ(status.size(), 26u);
  EXPECT_EQ(status.substr(2, 4), "0001") << "records left after the pointer";
  c->baLimpaBufferColeta(2);
  EXPECT_TRUE(terminal(2)["records"].empty());
  c->baColetaMantendo(2);
  // An empty buffer is still an answer: the reply arrives and says there are no data, where a
  // silent terminal gives Erro.
  EXPECT_EQ(ok(2), MensagemNaoTemDados);
  EXPECT_EQ(first.size(), 36u);
}

// Tells two failures apart. A terminal that refuses a command has answered, so ok() passes and the
// kind is MensagemErro; an address with no terminal gives Erro from chegaramDadosRelogio() itself.
// The library sends the bad month and the bad hour as given and leaves the refusal to the
// terminal.
TEST_F(AgainstTheSimulator, RefusalsAndSilence) {
  c->baProgramaHorarioVerao(1, 5, 13, 1, 2);  // month 13
  EXPECT_EQ(ok(1), MensagemErro);
  c->baProgramaContadorAcesso(1, 25, 0);  // 25:00
  EXPECT_EQ(ok(1), MensagemErro);
  c->baAtualizaData(1, DataHora{std::string("2100-01-01")});  // the year byte is not BCD
  EXPECT_EQ(ok(1), MensagemErro);
  // A frame shorter than its length byte can no longer be built.
  EXPECT_THROW(c->rtInsereCartao(1, "1234567890123456", ""), RuntimeError);
  c->baSolicitaStatus(9);  // nobody there
  EXPECT_EQ(c->chegaramDadosRelogio(9), Erro);
  // A silent address must not leave the line unusable for the next request.
  c->baSolicitaStatus(5);  // the line still works
  EXPECT_EQ(ok(5), MensagemStatus);
}

// One fault at a time: `f` is cleared before each part, so no fault carries over into the next.
// The fixed seeds make the random parts of a fault the same in each run.
TEST_F(AgainstTheSimulator, MisbehavioursAgainstTheRetries) {
  vornsim::Faults f;
  f.dropNext = 1;
  sim->setFaults(f);
  c->baSolicitaStatus(5);
  EXPECT_EQ(ok(5), MensagemStatus) << "a dropped first reply is recovered by the second attempt";
  EXPECT_EQ(sim->counters().dropped, 1u);

  f = {};
  // A share of 1.0, so each round below can count on the fault.
  f.split = 1.0;
  f.seed = 7;
  sim->setFaults(f);
  for (int i = 0; i < 10; ++i) {
    c->baColetaMantendo(1);
    ASSERT_EQ(c->chegaramDadosRelogio(1), OK) << "a split reply is reassembled";
    // Puts the pointer back after each round, as terminal 1 holds only three records for ten
    // rounds. The command has a reply of its own, so more than ten replies may be split, hence the
    // "at least" below.
    c->baRestauraPonteiroColeta(1);
  }
  EXPECT_GE(sim->counters().splitReplies, 10u);

  f = {};
  f.garbage = 1.0;
  f.seed = 11;
  sim->setFaults(f);
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    c->baSolicitaStatus(5);
    // The comparison adds 1 or 0.
    answered += c->chegaramDadosRelogio(5) == OK;
  }
  EXPECT_EQ(answered, 10) << "garbage before a reply is skipped";

  f = {};
  f.otherAddress = 1.0;
  sim->setFaults(f);
  // The time covers the whole request with all its attempts. Were the component to wait out each
  // attempt after a reply from the wrong address, the limit below would be passed.
  auto start = steady_clock::now();
  c->baSolicitaStatus(5);
  EXPECT_NE(c->chegaramDadosRelogio(5), OK) << "a reply from another address is never taken";
  EXPECT_LT(steady_clock::now() - start, 550ms) << "each such reply ends its attempt at once";
}

// Ranges include both ends, 0 is an address and 32 is the highest. A number too high, a range
// running backwards, a word and an empty item all throw the same type, so a caller needs one
// handler.
TEST(SimulatorOptions, ParsesAddressSets) {
  EXPECT_EQ(vornsim::parseAddresses("1,2,5-8"), (std::set<int>{1, 2, 5, 6, 7, 8}));
  EXPECT_EQ(vornsim::parseAddresses("0"), (std::set<int>{0}));
  EXPECT_THROW(vornsim::parseAddresses("33"), std::invalid_argument);
  EXPECT_THROW(vornsim::parseAddresses("5-2"), std::invalid_argument);
  EXPECT_THROW(vornsim::parseAddresses("x"), std::invalid_argument);
  EXPECT_THROW(vornsim::parseAddresses("1,,2"), std::invalid_argument);
}

// --- The programs --------------------------------------------------------------

struct Output {
  // The exit status; -1 when the program was ended by a signal or could not be set up, 127 when it
  // could not be executed.
  int code;
  std::string text;
};

struct RunOptions {
  bool withStderr = false;                               // standard error too, after standard output
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  // It is the optional that decides: an empty string still gives a terminal, at which nothing is
  // typed. Without a value standard input is /dev/null.
  std::optional<std::string> terminal;                   // standard input is a terminal that typed this
};

// Runs a program and waits for it; its standard output is returned.
Output runProgram(std::vector<std::string> args, const RunOptions& options) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {-1, ""};
  int master = -1, slave = -1;
  // The terminal is opened before the fork so that both processes hold its ends: the child takes
  // the slave as its standard input, the parent types through the master.
  if (options.terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {-1, ""};
  pid_t pid = ::fork();
  // The child. Once its output is connected it closes both original pipe ends, since the parent's
  // read loop ends only when no write end is left open. If execv() fails, _exit() leaves without
  // running the exit handlers and buffers inherited from the test program.
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Both streams then go into the same pipe, so `text` holds them in the order in which they
    // were written.
    if (options.withStderr) {
      ::dup2(1, 2);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
    }
    // A program that asks whether its input is a terminal gets yes here. In the other branch it
    // reads end of file at once and cannot take input meant for the test run.
    if (options.terminal) {
      ::dup2(slave, 0);
      ::close(master);
      ::close(slave);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    // Set after the fork, so the test program's own environment stays as it was. The 1 replaces a
    // value that is already there.
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    // execv() wants an array of pointers with a null at its end. The pointers lead into `args`,
    // which must not change from here on, and args[0] has to be a path, as execv() does not search
    // PATH.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent gives up its copy of the slave and types the whole answer in advance; it waits in
  // the terminal until the program reads it. The `!` only keeps the compiler from warning about an
  // unused result.
  if (options.terminal) {
    ::close(slave);
    (void)!::write(master, options.terminal->data(), options.terminal->size());
  }
  // Read to the end before waiting for the child. A program that writes more than the pipe holds
  // would otherwise block on its output while the parent blocks on its exit.
  std::string text;
  char b[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], b, sizeof b)) > 0) text.append(b, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Closed only once the program has ended, because closing the master hangs up the terminal that
  // is its standard input.
  if (master >= 0) ::close(master);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The short form for calls that need no environment or terminal. A call with the arguments alone
// lands here, since the other overload has no default for its options.
Output runProgram(std::vector<std::string> args, bool withStderr = false) {
  RunOptions options;
  options.withStderr = withStderr;
  return runProgram(std::move(args), options);
}

std::filesystem::path tempPath(const std::string& name) {
  // The process id keeps test programs that run at the same time apart. Within one process the
  // same name gives the same path. No file is created, and the id follows the extension:
  // "name.csv-1234".
  return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
}

// The vorn-sim program with `args`, serving once it has printed its line's
// path; stopped with SIGTERM.
class SimProgram {
 public:
  // Returns once the program has printed its first line or closed its output, so a path that is
  // not empty means the line can be opened. After any failure path() stays empty, which the tests
  // check before they go on.
  explicit SimProgram(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_SIM);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VORN_SIM, argv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Read one byte at a time so as to stop exactly at the newline; a larger read could wait for
    // output that does not come while the program serves.
    char ch;
    while (::read(pipeFds[0], &ch, 1) == 1 && ch != '\n') path_ += ch;
    ::close(pipeFds[0]);
  }
  // For tests that leave early, at a failed ASSERT for instance. After stop() there is nothing
  // left to do.
  ~SimProgram() {
    if (pid_ > 0 && !stopped_) stop(20s);
  }
  const std::string& path() const { return path_; }

  // SIGTERM, then its exit status once it has ended within `deadline`
  // (nullopt: it had not, and was killed).
  std::optional<int> stop(milliseconds deadline) {
    // Set before anything else, so that the destructor does not signal this process id again. Once
    // waitpid() has collected the child, the system may give the number to another process.
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // The steady clock, so that a change of the system time neither shortens nor stretches the
    // deadline.
    auto until = steady_clock::now() + deadline;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // SIGKILL cannot be caught or ignored, so the waitpid() after it may block: the child is
      // sure to end, and is collected.
      if (steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    // -1 stands for an end by signal. A simulator that simply died of SIGTERM would give that, so
    // the tests that expect 0 show that it handled the signal and left in order.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Stays -1 when no process was started, and the destructor then leaves it alone.
  pid_t pid_ = -1;
  bool stopped_ = false;
  std::string path_;
};

// Runs the real vornctl program as a child process against a simulator in this one, so that a test
// can compare exit code and output with what the terminals received. Only addresses 1 and 2
// answer, each with three records.
class Vornctl : public ::testing::Test {
 protected:
  void SetUp() override {
    vornsim::Config cfg;
    cfg.clocks = {1, 2};
    cfg.initialRecords = 3;
    sim = std::make_unique<vornsim::Simulator>(cfg);
    devicePath = sim->openPty();
    sim->start();
  }
  // Puts the program, the device and --json before `args`. Standard error is dropped unless
  // `options` asks for it, so the text can be parsed as JSON. Tests that need the plain output or
  // another device call runProgram() directly.
  Output ctl(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), {VORNCTL, "--device", devicePath, "--json"});
    return runProgram(args, options);
  }
  // Frames the terminals received, well-formed or not.
  uint64_t framesReceived() {
    // Taken once, so that both numbers come from the same reading. A difference of 0 between two
    // calls shows that not even a malformed frame was sent in between.
    auto c = sim->counters();
    return c.frames + c.ignored;
  }
  std::unique_ptr<vornsim::Simulator> sim;
  std::string devicePath;
};

TEST_F(Vornctl, SubcommandsWithJson) {
  auto r = ctl({"status", "1"});
  ASSERT_EQ(r.code, 0) << r.text;
  auto j = json::parse(r.text);
  EXPECT_EQ(j["outcome"], "ok");
  EXPECT_EQ(j["reply"], "status");
  EXPECT_EQ(j["data"].get<std::string>().size(), 26u);

  // Address 3 has no terminal, yet the scan exits 0 because others answered. It exits 3 when
  // nobody does.
  r = ctl({"scan", "--from", "1", "--to", "3"});
  ASSERT_EQ(r.code, 0) << r.text;
  j = json::parse(r.text);
  ASSERT_EQ(j["clocks"].size(), 3u);
  EXPECT_EQ(j["clocks"][0]["outcome"], "ok");
  EXPECT_EQ(j["clocks"][2]["outcome"], "no-answer");

  EXPECT_EQ(ctl({"cards", "add", "1", "0000000000000099", "--password", "246810"}).code, 0);
  EXPECT_TRUE(sim->passwordMatches(1, "0000000000000099", "246810"));
  EXPECT_EQ(ctl({"message", "2", "OI"}).code, 0);
  EXPECT_EQ(sim->state()["2"]["display"], "OI              ");
  EXPECT_EQ(ctl({"holidays", "send", "1,2", "01/01", "25/12"}).code, 0);
  EXPECT_EQ(sim->state()["2"]["holidays"], (json{"01/01", "25/12"}));
  EXPECT_EQ(ctl({"siren", "1", "3", "07:30", "--type", "external", "--days", "sat,sun"}).code, 0);
  EXPECT_EQ(sim->state()["1"]["sirens"]["3"]["rings"]["sat"], true);
  EXPECT_EQ(ctl({"shift", "1", "2", "08:00-12:00", "13:00-17:00"}).code, 0);
  // The windows are stored as hours and minutes in a row, 8 0 12 0 13 0 17 0, so index 6 is the
  // hour at which the second window ends.
  EXPECT_EQ(sim->state()["1"]["shifts"]["2"][6], 17);
  EXPECT_EQ(ctl({"buffer", "save", "1"}).code, 0);
  EXPECT_EQ(ctl({"beep", "1", "--pattern", "alarm"}).code, 0);
  EXPECT_EQ(sim->state()["1"]["beep"], 3);

  // The output is one JSON object to a line, so it is parsed line by line: one line for each
  // record and one with the summary. Two terminals with three records make six.
  r = ctl({"collect", "1,2", "--delete"});
  ASSERT_EQ(r.code, 0) << r.text;
  int records = 0;
  std::istringstream lines(r.text);
  for (std::string l; std::getline(lines, l);) {
    auto rec = json::parse(l);
    if (rec.contains("record")) ++records;
    if (rec.contains("summary")) {
      EXPECT_EQ(rec["summary"], (json{{"1", {{"records", 3}, {"outcome", "collected"}}},
                                      {"2", {{"records", 3}, {"outcome", "collected"}}}}));
    }
  }
  EXPECT_EQ(records, 6);
  EXPECT_TRUE(sim->state()["1"]["records"].empty());

  // The buffers were emptied by the collection above, so this is the only record on terminal 2. It
  // is still there afterwards, with the pointer behind it.
  sim->appendRecord(2, "0000000000000042", 1);
  r = ctl({"collect", "2", "--online"});
  ASSERT_EQ(r.code, 0) << r.text;
  EXPECT_NE(r.text.find("0000000000000042"), std::string::npos) << r.text;
  EXPECT_EQ(sim->state()["2"]["records"].size(), 1u) << "the default keeps it";
  EXPECT_EQ(sim->state()["2"]["pointer"], 1);
}

// The codes scripts can rely on: 0 for success, 2 for input refused, 3 for no answer, 5 for a
// device that cannot be used.
TEST_F(Vornctl, ExitCodes) {
  EXPECT_EQ(ctl({"status", "7"}).code, 3) << "no answer";
  EXPECT_EQ(ctl({"dst", "1", "05/13", "01/02"}).code, 2) << "month 13 is refused before it is sent";
  EXPECT_EQ(ctl({"status", "33"}).code, 2) << "an address outside 0 to 32";
  EXPECT_EQ(ctl({"beep", "1", "--pattern", "loud"}).code, 2);
  EXPECT_EQ(ctl({"frobnicate"}).code, 2);
  EXPECT_EQ(runProgram({VORNCTL, "--device", "/dev/vorn-no-such-port", "status", "1"}).code, 5);
  EXPECT_EQ(runProgram({VORNCTL, "--help"}).code, 0);
}

// The device defaults of a vornd config: the line chosen by name (or the
// only one), overridden by what the command line gives. Line "b" names a
// missing port, so exit 5 shows its device was used and 0 that it was not.
TEST_F(Vornctl, DeviceDefaultsFromAVorndConfig) {
  // `two` needs a choice of line, `one` does not. Only line "b" sets a baud rate and a link type
  // of its own.
  auto two = tempPath("vornctl-two.toml"), one = tempPath("vornctl-one.toml");
  std::ofstream(two) << "[[line]]\nname = \"a\"\ndevice = \"" << devicePath
                     << "\"\nterminals = [1]\n[[line]]\nname = \"b\"\ndevice = \"/dev/vorn-no-such-port\"\n"
                        "baud = 19200\nlink_type = 1\nterminals = [1]\n";
  std::ofstream(one) << "[[line]]\ndevice = \"" << devicePath << "\"\nterminals = [1]\n";
  struct Case {
    std::vector<std::string> args;
    // Left out of the child's settings when empty.
    std::string env;  // VORN_CONFIG
    int code;
    std::string message;
  };
  // The pairs show what wins. --device beats the line's own device, before or after the
  // subcommand. --config beats VORN_CONFIG: with `one` given and `two` in the environment the run
  // succeeds, where `two` would have asked for a line.
  const std::vector<Case> cases = {
      {{"--config", two, "--line", "a", "status", "1"}, "", 0, ""},
      {{"--config", two, "--line", "b", "status", "1"}, "", 5, ""},
      {{"--config", two, "--line", "b", "--device", devicePath, "status", "1"}, "", 0, ""},
      {{"status", "1", "--line", "b", "--config", two, "--device", devicePath}, "", 0, ""},
      {{"--config", two, "status", "1"}, "", 2, "has 2 lines: choose one with --line (a, b)"},
      {{"--config", two, "--line", "c", "status", "1"}, "", 2, "has no line \"c\" (a, b)"},
      {{"status", "1"}, one, 0, ""},
      {{"--line", "b", "status", "1"}, two, 5, ""},
      {{"--config", one, "status", "1"}, two, 0, ""},
      {{"--line", "a", "status", "1"}, "", 2, "--line needs --config FILE"},
      {{"--config", "/nonexistent/vornd.toml", "status", "1"}, "", 2, "cannot be read"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{VORNCTL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.withStderr = true;
    if (!c.env.empty()) options.env = {{"VORN_CONFIG", c.env}};
    auto r = runProgram(args, options);
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    what += "env=" + c.env;
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.text;
    // An empty message means that the exit code alone is checked.
    if (!c.message.empty()) {
      EXPECT_NE(r.text.find(c.message), std::string::npos) << what << "\n" << r.text;
    }
  }
  std::filesystem::remove(two);
  std::filesystem::remove(one);
}

// The frame holds address 01, command 00 and length 0B, which is 11: eight bytes of card number
// and three of password. Four bytes are masked, not three, because the check byte after the
// password changes with it too.
TEST_F(Vornctl, TraceShowsFramesButNoPassword) {
  auto r = runProgram(
      {VORNCTL, "--device", devicePath, "--trace", "cards", "add", "1", "0000000000000099", "--password", "246810"},
      true);
  ASSERT_EQ(r.code, 0) << r.text;
  EXPECT_NE(r.text.find("> FE 01 00 0B 00 00 00 00 00 00 00 99 ** ** ** ** F0"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("< FE 01 0F 00"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("24 68 10"), std::string::npos) << r.text;
}

struct Refusal {
  std::vector<std::string> args;
  std::string fragment;  // in the message on standard error
};

// Every case exits 2 with a message naming the field and what it accepts,
// and nothing reaches the line.
TEST_F(Vornctl, BadInputIsRefusedBeforeAnythingIsSent) {
  const std::string card = "0000000000000099";
  // Some cases guard more than a message. /dev/zero never ends, so the password file must be
  // refused without being read to its end. Three cases type the password 12345a, each by another
  // route, and the loop below looks for it in every output.
  const std::vector<Refusal> cases = {
      {{"cards", "add", "1", "12AB"}, "card: must be exactly 16 digits 0-9, not \"12AB\""},
      {{"cards", "add", "1", "123"}, "card: must be exactly 16 digits"},
      {{"cards", "add", "1", "1234567890123456?>010;000:?0"}, "card: must be exactly 16 digits"},
      {{"cards", "remove", "1", "000000000000009x"}, "card: must be exactly 16 digits"},
      {{"codes", "add", "1", "12345", card}, "code: must be exactly 6 digits"},
      {{"codes", "remove", "1", "1234567"}, "code: must be exactly 6 digits"},
      {{"cards", "add", "1", card, "--password", "12345a"}, "--password: the password must be exactly 6 digits 0-9\n"},
      {{"status", "1", "--password", "12345a"}, "were not expected: ******"},
      {{"cards", "remove", "1", card, "--password=12345a"}, "not expected"},
      {{"cards", "add", "1", card, "--password-env", "VORN_TEST_NO_SUCH_VARIABLE"}, "is not set"},
      {{"cards", "add", "1", card, "--password-file", "/nonexistent/password"}, "--password-file: cannot read"},
      {{"cards", "add", "1", card, "--password-file", "/dev/zero"}, "--password-file: the password must be exactly 6"},
      {{"cards", "add", "1", card, "--password", "123456", "--limit", "3"}, "go with a programmed card"},
      {{"cards", "add", "1", card, "--limit", "10"}, "--limit: Value 10 not in range 0 to 9"},
      {{"cards", "add", "1", card, "--message", "16"}, "--message: Value 16 not in range 0 to 15"},
      {{"dst", "1", "25/13", "01/02"}, "start: \"25/13\" is not a date: DD/MM, month 01 to 12"},
      {{"dst", "1", "31/02", "01/03"}, "\"31/02\" is not a date"},
      {{"dst", "1", "00/00", "01/03"}, "\"00/00\" is not a date"},
      {{"holidays", "send", "1", "10/15"}, "dates: \"10/15\" is not a date"},
      {{"holidays", "send", "1"}, "no dates given"},
      {{"holidays", "send", "1", "--clear", "01/01"}, "--clear takes no dates"},
      {{"counter", "1", "25:00"}, "time: \"25:00\" is not a time: HH:MM, 00:00 to 23:59"},
      {{"counter", "1", "12:60"}, "\"12:60\" is not a time"},
      {{"shift", "1", "2", "08:00-12:60"}, "windows: \"08:00-12:60\" is not a window"},
      {{"shift", "1", "2", "01:00-02:00", "03:00-04:00", "05:00-06:00", "07:00-08:00", "09:00-10:00"},
       "a shift has 1 to 4"},
      {{"shift", "1", "100", "08:00-12:00"}, "code: Value 100 not in range 0 to 99"},
      {{"schedule", "1", "3", "1", "2", "3", "4", "5", "6", "100"}, "days: Value 100 not in range 0 to 99"},
      {{"clock", "set", "1", "--at", "2024-02-30"}, "--at: \"2024-02-30\" is not an instant"},
      {{"clock", "set", "1", "--at", "67536-07-19 08:00"}, "years 2000 to 2099"},
      {{"release", "1", "--kind", "password"}, "--kind password needs a password"},
      {{"release", "1", "--password", "123456"}, "a password goes only with --kind password"},
      {{"release", "1", "--kind", "password", "--password", "123456", "--password-env", "PW"},
       "at most 1 options be given from [--password,--password-file,--password-env,--ask-password]"},
      {{"release", "1", "--card", card}, "--card goes only with --kind card"},
      {{"release", "1", "--kind", "card"}, "--kind card needs --card"},
      {{"release", "1", "--kind", "open"}, "--kind: \"open\" is not one of: allow (1), card (3), deny (0)"},
      {{"siren", "1", "3", "07:30", "--days", "garbage"}, "--days: \"garbage\" is not a list of days"},
      {{"siren", "1", "3", "07:30", "--duration", "0"}, "--duration: Value 0 not in range 1 to 99"},
      {{"beep", "1", "--pattern", "loud"}, "--pattern: \"loud\" is not one of: alarm (3)"},
      {{"beep", "1", "--pattern", "9"}, "--pattern: \"9\" is not one of"},
      {{"violation", "1", "--entry", "4"}, "--entry: \"4\" is not one of"},
      {{"keypad", "1", "--digits", "0"}, "--digits: Value 0 not in range 1 to 16"},
      {{"program-message", "1", "50", "x"}, "number: \"50\" is not a message number: 0 to 21 or 80 to 99"},
      {{"message", "1", "12345678901234567"}, "text: has 17 characters: the display shows at most 16"},
      {{"actuation", "1", "lock", "12"}, "time: must be exactly 4 digits"},
      {{"sampling", "1", "256"}, "value: Value 256 not in range 0 to 255"},
      {{"status", "33"}, "clock: Value 33 not in range 0 to 32"},
      {{"status", "1\x95"}, "clock: Value 1\x95 not in range 0 to 32"},
      {{"collect", "1,,2"}, "clocks: empty address in \"1,,2\""},
      {{"collect", "1-40"}, "addresses are 0 to 32"},
      {{"collect", "1", "--format", "csv"}, "--format csv with --json needs --out FILE"},
      {{"scan", "--from", "9", "--to", "3"}, "--from 9 is after --to 3"},
      {{"--baud", "1", "status", "1"}, "--baud: 1 not in {1200,2400,4800,9600,19200,38400,57600,115200}"},
      {{"--parity", "X", "status", "1"}, "--parity"},
      {{"--data-bits", "9", "status", "1"}, "--data-bits: Value 9 not in range 5 to 8"},
      {{"--dtr", "--dtr-guard", "2147483647", "status", "1"}, "--dtr-guard: \"2147483647\" is not TX,RX"},
      {{"--dtr-guard", "5,5", "status", "1"}, "--dtr-guard requires --dtr"},
      {{"frobnicate"}, "unknown subcommand \"frobnicate\" for vornctl"},
      {{"stauts", "1"}, "unknown subcommand \"stauts\" for vornctl; did you mean \"status\"?"},
      {{"buffer", "claer", "1"}, "unknown subcommand \"claer\" for buffer; did you mean \"clear\"?"},
  };
  RunOptions stderrToo;
  stderrToo.withStderr = true;
  for (const auto& item : cases) {
    std::string name;
    for (const auto& a : item.args) name += a + " ";
    // Taken anew for each case, so that a frame that slips out is reported against the command
    // that sent it.
    auto before = framesReceived();
    auto r = ctl(item.args, stderrToo);
    EXPECT_EQ(r.code, 2) << name << "\n" << r.text;
    EXPECT_NE(r.text.find(item.fragment), std::string::npos) << name << "\n" << r.text;
    EXPECT_EQ(r.text.find("12345a"), std::string::npos) << "a refused password is never repeated: " << r.text;
    EXPECT_EQ(framesReceived(), before) << "nothing sent for: " << name;
  }
  EXPECT_TRUE(sim->state()["1"]["cards"].empty());
}

// What vornctl says never changes with the password: a password whose
// digits stand in the message's own text ("0 to 32", "1,2") leaves it whole,
// and one given where none is taken reads as ******.
TEST_F(Vornctl, MessagesAreTheSameWhateverThePassword) {
  RunOptions stderrToo;
  stderrToo.withStderr = true;
  // Three commands that fail for different reasons, each run with three passwords. The whole
  // output has to be equal, so any trace of the password in it would show.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"collect", "1,en5"}, {"status", "1"}, {"cards", "add", "1", "12AB"}}) {
    std::string name;
    for (const auto& a : args) name += a + " ";
    std::vector<std::string> texts;
    // "2" and "3" both occur in "0 to 32". A program that blanked out the password wherever its
    // digits appear would damage that text, and differently for each of the two.
    for (const char* password : {"2", "3", "123456"}) {
      auto withPassword = args;
      withPassword.insert(withPassword.end(), {"--password", password});
      auto r = ctl(withPassword, stderrToo);
      EXPECT_EQ(r.code, 2) << name << r.text;
      texts.push_back(r.text);
    }
    EXPECT_EQ(texts[0], texts[1]) << name;
    EXPECT_EQ(texts[0], texts[2]) << name;
  }
  auto r = ctl({"collect", "1,en5", "--password", "2"}, stderrToo);
  EXPECT_NE(r.text.find("addresses are 0 to 32, as 5, 1,2 or 1-4"), std::string::npos) << r.text;
  r = ctl({"status", "1", "--password=123456"}, stderrToo);
  EXPECT_NE(r.text.find("not expected: --password=******"), std::string::npos) << r.text;
}

// The subcommands that are one command each: what is typed for each field
// reaches its place in the frame (an option's default included).
TEST_F(Vornctl, OneCommandSubcommandsSendTheirFrames) {
  struct Case {
    std::vector<std::string> args;
    std::string frame;
  };
  // A frame is FE, address, command, length, data, check byte, F0. The check byte is the XOR of
  // everything between FE and itself: for the plain beep 01 ^ 1C ^ 01 ^ 02 = 1E. Times and dates
  // travel as decimal digits, 06:45 as 06 45, but some numbers in binary: 200 is C8 and 12 card
  // digits are 0C.
  const std::vector<Case> cases = {
      {{"status", "1"}, "FE 01 1F 00 1E F0"},
      {{"buffer", "save", "1"}, "FE 01 0C 00 0D F0"},
      {{"buffer", "restore", "1"}, "FE 01 0D 00 0C F0"},
      {{"buffer", "backup", "1"}, "FE 01 15 00 14 F0"},
      {{"message", "1", "HELLO"}, "FE 01 11 10 48 45 4C 4C 4F 20 20 20 20 20 20 20 20 20 20 20 62 F0"},
      {{"beep", "1"}, "FE 01 1C 01 02 1E F0"},
      {{"beep", "1", "--pattern", "alarm"}, "FE 01 1C 01 03 1F F0"},
      {{"keypad", "1"}, "FE 01 24 03 00 00 04 22 F0"},
      {{"keypad", "1", "--digits", "8", "--enter", "--mask", "password"}, "FE 01 24 03 01 02 08 2D F0"},
      {{"params", "1"}, "FE 01 23 08 02 02 00 00 00 00 10 00 3A F0"},
      {{"params", "1", "--entry", "all", "--exit", "list-password", "--password-query", "--master-query", "--blocklist",
        "--card-digits", "12"},
       "FE 01 23 08 00 04 01 01 00 01 0C 00 23 F0"},
      {{"violation", "1", "--entry", "siren", "--exit", "1"}, "FE 01 22 02 02 01 22 F0"},
      {{"actuator", "1", "lock-sensor"}, "FE 01 07 01 07 00 F0"},
      {{"codes", "add", "1", "123456", "0000000000000777"}, "FE 01 13 0B 12 34 56 00 00 00 00 00 00 07 77 19 F0"},
      {{"codes", "remove", "1", "123456"}, "FE 01 14 03 12 34 56 66 F0"},
      {{"shift", "1", "2", "08:00-12:00", "13:00-17:30"},
       "FE 01 08 11 02 08 00 12 00 13 00 17 30 00 00 00 00 00 00 00 00 34 F0"},
      {{"schedule", "1", "3", "1", "2", "3", "4", "5", "6", "0"}, "FE 01 10 08 03 00 01 02 03 04 05 06 1D F0"},
      {{"siren", "1", "3", "07:30"}, "FE 01 09 08 03 07 30 01 10 05 00 00 20 F0"},
      {{"siren", "1", "4", "12:30", "--type", "external", "--duration", "10", "--days", "mon,wed,sun"},
       "FE 01 09 08 04 12 30 10 10 10 10 11 37 F0"},
      {{"counter", "1", "06:45"}, "FE 01 16 02 06 45 56 F0"},
      {{"dst", "1", "05/11", "21/02"}, "FE 01 1E 04 05 11 21 02 2C F0"},
      {{"program-message", "1", "80", "x"}, "FE 01 06 11 80 78 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 4E F0"},
      {{"actuation", "1", "turnstile-both-sensor", "0030"}, "FE 01 07 03 10 00 30 25 F0"},
      {{"sampling", "1", "200"}, "FE 01 1D 01 C8 55 F0"},
      {{"--yes", "clear", "1", "sirens"}, "FE 01 02 01 07 05 F0"},
      {{"--yes", "cards", "clear", "1"}, "FE 01 02 00 03 F0"},
      {{"--yes", "buffer", "clear", "2"}, "FE 02 0B 00 09 F0"},
  };
  RunOptions stderrToo;
  stderrToo.withStderr = true;
  // The search includes the "> " before the frame and the newline after it, so a frame with a byte
  // too many at either end does not pass.
  for (const auto& item : cases) {
    std::vector<std::string> args{"--trace"};
    args.insert(args.end(), item.args.begin(), item.args.end());
    auto r = ctl(args, stderrToo);
    EXPECT_EQ(r.code, 0) << item.args[0] << "\n" << r.text;
    EXPECT_NE(r.text.find("> " + item.frame + "\n"), std::string::npos) << item.args[0] << "\n" << r.text;
  }
}

TEST_F(Vornctl, JsonSurvivesBytesThatAreNotUtf8) {
  // The refusal's JSON carries the variable's name, which is not UTF-8.
  auto r = ctl({"cards", "add", "1", "0000000000000099", "--password-env", "BAD\x95NAME"});
  EXPECT_EQ(r.code, 2);
  // parse() throws on text that is not valid UTF-8, so getting past this line is already part of
  // the test. In the message the stray byte 95 has become U+FFFD, which is EF BF BD in UTF-8.
  auto j = json::parse(r.text);
  EXPECT_EQ(j["exit"], 2);
  EXPECT_NE(j["error"].get<std::string>().find("BAD\xEF\xBF\xBDNAME"), std::string::npos) << r.text;
  // A display text of bytes that are not UTF-8 goes out, and its result prints.
  r = ctl({"message", "1", "Ol\xE1\x95"});
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(json::parse(r.text)["reply"], "acknowledged");
}

// Options that ctl() puts first must work just as well after the subcommand, even after a nested
// one such as "buffer save".
TEST_F(Vornctl, GlobalOptionsAfterTheSubcommandAndVersion) {
  auto r = runProgram({VORNCTL, "status", "1", "--device", devicePath, "--json"});
  ASSERT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(json::parse(r.text)["reply"], "status");
  r = runProgram({VORNCTL, "buffer", "save", "2", "--json", "--device", devicePath});
  EXPECT_EQ(r.code, 0) << r.text;
  for (const char* program : {VORNCTL, VORN_SIM}) {
    r = runProgram({program, "--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.text.find(VORN_PROJECT_VERSION), std::string::npos) << r.text;
  }
}

TEST_F(Vornctl, PasswordsFromAFileOrTheEnvironmentAndNeverInTheTrace) {
  auto file = tempPath("vornctl-password");
  // The file ends in a newline, as an editor would leave it. A password has exactly six digits, so
  // the newline must not count as part of it.
  std::ofstream(file) << "246810\n";
  auto r = ctl({"cards", "add", "1", "0000000000000001", "--password-file", file.string()});
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(sim->passwordMatches(1, "0000000000000001", "246810"));
  std::filesystem::remove(file);

  RunOptions options;
  options.withStderr = true;
  options.env = {{"VORN_TEST_PASSWORD", "135791"}};
  r = runProgram({VORNCTL, "--device", devicePath, "--trace", "cards", "add", "1", "0000000000000002", "--password-env",
                  "VORN_TEST_PASSWORD"},
                 options);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(sim->passwordMatches(1, "0000000000000002", "135791"));
  EXPECT_NE(r.text.find("> FE 01 00 0B 00 00 00 00 00 00 00 02 ** ** ** ** F0"), std::string::npos) << r.text;

  // A release with a password, with and without the direction byte.
  for (const char* direction : {"none", "in"}) {
    r = runProgram({VORNCTL, "--device", devicePath, "--trace", "release", "1", "--kind", "password", "--password-env",
                    "VORN_TEST_PASSWORD", "--direction", direction},
                   options);
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_NE(
        r.text.find(std::string("> FE 01 12 0") + (direction == std::string("none") ? "4" : "5") + " 02 ** ** **"),
        std::string::npos)
        << r.text;
    EXPECT_EQ(r.text.find("13 57 91"), std::string::npos) << r.text;
  }
}

// The trace's mask names exactly the bytes that change with the password.
TEST(SecretBytes, AreTheBytesThePasswordChanges) {
  // Gives the positions at which the two frames differ. It runs over the length of `a`, so both
  // must be equally long, as they are when only the password's digits change.
  auto changed = [](const std::string& a, const std::string& b) {
    std::vector<std::size_t> r;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) r.push_back(i);
    return r;
  };
  using namespace commands;
  // All six digits differ between the two passwords, so each password byte changes, from 00 to 99.
  // The check byte changes as well: 99 ^ 99 ^ 99 = 99, not 0. Two cards show that the positions do
  // not depend on the card number.
  for (const char* card : {"0000000000000000", "9876543210123456"})
    EXPECT_EQ(changed(rtInsereCartaoFrame(7, card, "000000"), rtInsereCartaoFrame(7, card, "999999")),
              secretBytesOfCardInsert());
  // -1 builds the frame without the direction byte and 1 with it. The extra byte moves the check
  // byte along by one, which is why the mask has to be told which form it is.
  EXPECT_EQ(changed(rtEnviaLiberacaoFrame(7, 2, "000000", "", -1), rtEnviaLiberacaoFrame(7, 2, "999999", "", -1)),
            secretBytesOfPasswordRelease(false));
  EXPECT_EQ(changed(rtEnviaLiberacaoFrame(7, 2, "000000", "", 1), rtEnviaLiberacaoFrame(7, 2, "999999", "", 1)),
            secretBytesOfPasswordRelease(true));
}

// With a terminal as standard input, a command that deletes asks first. "n" ends it with exit code
// 2 before any frame is sent, and the frame count and the three records prove it. "y" lets it
// through.
TEST_F(Vornctl, DestructiveCommandsAskOnATerminal) {
  RunOptions answerNo;
  answerNo.withStderr = true;
  answerNo.terminal = "n\n";
  auto before = framesReceived();
  auto r = ctl({"buffer", "clear", "1"}, answerNo);
  EXPECT_EQ(r.code, 2) << r.text;
  EXPECT_NE(r.text.find("delete every record in the buffer of clock 1? [y/N]"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("not confirmed: nothing sent"), std::string::npos) << r.text;
  EXPECT_EQ(framesReceived(), before);
  EXPECT_EQ(ctl({"clear", "1", "holidays"}, answerNo).code, 2);
  EXPECT_EQ(ctl({"cards", "clear", "1"}, answerNo).code, 2);
  EXPECT_EQ(framesReceived(), before);
  EXPECT_EQ(sim->state()["1"]["records"].size(), 3u);

  RunOptions answerYes;
  answerYes.terminal = "y\n";
  EXPECT_EQ(ctl({"buffer", "clear", "1"}, answerYes).code, 0);
  EXPECT_TRUE(sim->state()["1"]["records"].empty());
  // Nothing is typed at this terminal, so a question asked in spite of --yes would find no answer
  // and the run would not get through.
  RunOptions noQuestion;
  noQuestion.terminal = "";
  EXPECT_EQ(ctl({"buffer", "clear", "2", "--yes"}, noQuestion).code, 0);
  EXPECT_TRUE(sim->state()["2"]["records"].empty());
}

// 29/02 is accepted because a holiday has no year. --clear sends a list without dates, which
// replaces the two stored before.
TEST_F(Vornctl, HolidaysClearSendsAnEmptyList) {
  ASSERT_EQ(ctl({"holidays", "send", "1", "01/01", "29/02"}).code, 0);
  EXPECT_EQ(sim->state()["1"]["holidays"], (json{"01/01", "29/02"}));
  ASSERT_EQ(ctl({"holidays", "send", "1", "--clear"}).code, 0);
  EXPECT_TRUE(sim->state()["1"]["holidays"].empty());
}

// Without --json the scan ends in a sentence for people to read. When nobody answers the exit code
// is 3, but the JSON still lists all the addresses tried.
TEST_F(Vornctl, ScanSummaryAndExitWhenNobodyAnswers) {
  auto r = runProgram({VORNCTL, "--device", devicePath, "scan", "--from", "1", "--to", "4"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.text.find("2 of 4 addresses answered: 1, 2"), std::string::npos) << r.text;
  r = ctl({"scan", "--from", "5", "--to", "7"});
  EXPECT_EQ(r.code, 3) << r.text;
  auto j = json::parse(r.text);
  EXPECT_TRUE(j["answered"].empty());
  EXPECT_EQ(j["clocks"].size(), 3u);
}

// Two runs append to the same file, then a run meets both an empty terminal and a missing one.
TEST_F(Vornctl, CollectOutputConventions) {
  auto csv = tempPath("vornctl-collect.csv");
  // --json changes only standard output: the file gets CSV, and one header
  // however many runs append to it.
  ASSERT_EQ(ctl({"collect", "1", "--keep", "--format", "csv", "--out", csv.string()}).code, 0);
  // The second run on the other terminal: a clean run saves the pointer at
  // its end, so terminal 1 has nothing new.
  auto r = ctl({"collect", "2", "--keep", "--format", "csv", "--out", csv.string()});
  ASSERT_EQ(r.code, 0);
  std::ifstream f(csv);
  std::string line;
  int headers = 0, records = 0;
  while (std::getline(f, line)) {
    // Each comparison adds 1 or 0. rfind(..., 0) can match only at the start of the line, so "1,"
    // counts as the address and not as something inside a record.
    headers += line == "clock,record";
    records += line.rfind("1,", 0) == 0 || line.rfind("2,", 0) == 0;
  }
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(records, 6);
  std::filesystem::remove(csv);
  EXPECT_EQ(json::parse(r.text)["summary"]["2"], (json{{"records", 3}, {"outcome", "collected"}})) << r.text;

  // "Nothing to collect" is not "no answer".
  ASSERT_EQ(ctl({"--yes", "buffer", "clear", "2"}).code, 0);
  // Terminal 2 answers that it has nothing and address 7 does not answer at all. The missing one
  // decides the exit code, 3, while the summary keeps the two outcomes apart.
  r = ctl({"collect", "2,7"});
  EXPECT_EQ(r.code, 3);
  // The summary is the last line printed, so the loop keeps just that one.
  std::string last;
  std::istringstream lines(r.text);
  for (std::string l; std::getline(lines, l);) last = l;
  EXPECT_EQ(json::parse(last)["summary"], (json{{"2", {{"records", 0}, {"outcome", "nothing-to-collect"}}},
                                                {"7", {{"records", 0}, {"outcome", "no-answer"}}}}));
}

struct SimRefusal {
  std::vector<std::string> args;
  int code;
  std::string fragment;
};

// vorn-sim refuses what it cannot serve, with its own exit codes, before it
// opens any line (it prints the line's path once it serves one).
TEST(Programs, SimulatorRefusesBadArguments) {
  // This file can be opened but is no terminal, which is exit code 2; a path that cannot be opened
  // is 5.
  auto file = tempPath("vorn-sim-regular-file");
  std::ofstream(file) << "x";
  const std::vector<SimRefusal> cases = {
      {{"--clocks", "99999999999"}, 2, "--clocks: \"99999999999\" is not an address: addresses are 0 to 32"},
      {{"--clocks", "33"}, 2, "\"33\" is not an address"},
      {{"--clocks", "1,,2"}, 2, "empty address"},
      {{"--clocks", "x"}, 2, "\"x\" is not an address"},
      {{"--clocks", "5-2"}, 2, "\"5-2\" runs backwards"},
      {{"--clocks", ""}, 2, "no address given"},
      {{"--device", file.string()}, 2, "is not a terminal"},
      {{"--device", "/nonexistent/tty"}, 5, "cannot open /nonexistent/tty"},
      {{"--state", "/nonexistent/dir/state.json"}, 2, "--state: cannot write /nonexistent/dir/state.json"},
      {{"--baud", "1"}, 2, "--baud: 1 not in"},
      {{"--delay", "-1"}, 2, "--delay"},
      {{"--records", "abc"}, 2, "--records"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{"--misbehave", "7=lat"}, 2, "\"7=lat\" is not ADDRESS=KIND"},
      {{"--misbehave", "40=echo"}, 2, "\"40=echo\" is not ADDRESS=KIND"},
      {{"--late", "2"}, 2, "--late"},
      {{"--flood-bytes", "0"}, 2, "--flood-bytes"},
  };
  // runProgram() waits for the program to end, so arguments wrongly accepted would leave the
  // simulator serving and the test would not return.
  for (const auto& item : cases) {
    std::vector<std::string> args{VORN_SIM};
    args.insert(args.end(), item.args.begin(), item.args.end());
    auto r = runProgram(args, true);
    EXPECT_EQ(r.code, item.code) << item.args[0] << "\n" << r.text;
    EXPECT_NE(r.text.find(item.fragment), std::string::npos) << r.text;
    // "stoi" is the bare text of a standard library exception; seeing it would mean that a
    // conversion error reached the user unexplained.
    EXPECT_EQ(r.text.find("stoi"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("/dev/pts"), std::string::npos) << "no line was served: " << r.text;
  }
  std::filesystem::remove(file);
}

// 600000 ms are ten minutes. The request leaves the simulator in the middle of that wait, and the
// signal has to cut it short.
TEST(Programs, SimulatorStopsAtOnceOnSigtermDuringADelay) {
  SimProgram sim({"--clocks", "4", "--delay", "600000"});
  ASSERT_FALSE(sim.path().empty());
  {
    cVornDll c;
    ASSERT_TRUE(c.InitComPort(sim.path(), 9600, "N", 8, "1"));
    c.baSolicitaStatus(4);  // the simulator now waits ten minutes before its reply
    // The component gives up after its own attempts, long before the reply is due. The block then
    // closes its end of the line before the simulator is stopped.
    EXPECT_EQ(c.chegaramDadosRelogio(4), Erro);
  }
  // Generous: "at once" against ten minutes.
  EXPECT_EQ(sim.stop(20s), 0) << "vorn-sim did not stop on SIGTERM, or failed";
}

// vornctl against vorn-sim with misbehaving addresses: a reply behind a bogus
// length gets through; a hang-up in the middle of a reply is a device error.
TEST(Programs, VornctlAgainstMisbehavingAddresses) {
  SimProgram sim({"--clocks", "1,2", "--misbehave", "1=bogus-length,2=hang-up"});
  ASSERT_FALSE(sim.path().empty());
  auto ok = runProgram({VORNCTL, "--device", sim.path(), "status", "1"}, true);
  EXPECT_EQ(ok.code, 0) << ok.text;
  // A line that disappears in the middle of a reply is exit code 5, not the 3 of a terminal that
  // stays silent, so a script can tell a lost device from a missing clock.
  auto lost = runProgram({VORNCTL, "--device", sim.path(), "status", "2"}, true);
  EXPECT_EQ(lost.code, 5) << lost.text;
  EXPECT_NE(lost.text.find("went away"), std::string::npos) << lost.text;
  EXPECT_EQ(sim.stop(20s), 0);
}

TEST(Programs, DemoRunsToTheEnd) {
  // No device is given: the demo has to find its own counterpart.
  auto r = runProgram({VORNCTL, "demo"});
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_NE(r.text.find("every step was a real exchange"), std::string::npos) << r.text;
}

TEST(Programs, SimulatorProgramServesAndWritesItsState) {
  auto state = tempPath("vorn-sim-state.json");
  SimProgram sim({"--clocks", "4", "--records", "2", "--state", state.string()});
  ASSERT_FALSE(sim.path().empty());
  {
    cVornDll c;
    ASSERT_TRUE(c.InitComPort(sim.path(), 9600, "N", 8, "1"));
    // Deletes one of the two records, so the state written at the end must show one left.
    c.baColetaEliminando(4);
    EXPECT_EQ(c.getFuncaoRelogio(4), MensagemTemDados);
  }
  // The file is read only after the program has ended, when its final state has been written.
  EXPECT_EQ(sim.stop(20s), 0);
  std::ifstream f(state);
  auto j = json::parse(f);
  EXPECT_EQ(j["4"]["records"].size(), 1u);
  std::filesystem::remove(state);
}

}  // namespace
}  // namespace vorn
