// The library against the simulator over a pseudo-terminal, the simulator's
// misbehaviours against the retries, and the command-line tools.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>

#include "component/component_state.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using nlohmann::json;

class ContraSimulador : public ::testing::Test {
 protected:
  void inicia(vornsim::Configuracao cfg) {
    sim = std::make_unique<vornsim::Simulador>(cfg);
    caminho = sim->abrePty();
    sim->iniciar();
    c = std::make_unique<cVornDll>();
    ASSERT_TRUE(c->InitComPort(caminho, cfg.baud, "N", 8, "1"));
  }
  void SetUp() override {
    vornsim::Configuracao cfg;
    cfg.relogios = {1, 2, 5};
    cfg.registrosIniciais = 3;
    inicia(cfg);
  }
  void TearDown() override {
    c.reset();
    sim.reset();
  }
  json terminal(int r) { return sim->estado()[std::to_string(r)]; }
  FuncaoRelogio ok(int r) {
    EXPECT_EQ(c->chegaramDadosRelogio(r), OK);
    return c->getFuncaoRelogio(r);
  }

  std::unique_ptr<vornsim::Simulador> sim;
  std::unique_ptr<cVornDll> c;
  std::string caminho;
};

TEST_F(ContraSimulador, EveryOnlineMethodIsUnderstood) {
  c->rtInsereCartao(1, "1234567890123456", "654321");
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_TRUE(sim->senhaConfere(1, "1234567890123456", "654321"));
  EXPECT_EQ(terminal(1).dump().find("654321"), std::string::npos) << "the dump never shows a password";
  c->rtRetiraCartao(1, "1234567890123456");
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_TRUE(terminal(1)["cards"].empty());
  c->rtInsereCartao(1, "1111111111111111", "000000");
  c->rtLimpaListaControle(1);
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_TRUE(terminal(1)["cards"].empty());

  c->rtAtualizaData(1, DataHora{std::string("2024-03-01 10:20:30")});
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_EQ(terminal(1)["clock"].get<std::string>().substr(0, 10), "0103241020");
  c->rtTipoAcionamento(1, CatracaCofre2Leitores);
  EXPECT_EQ(terminal(1)["actuator_online"], 16);
  c->rtEnviaMsg(1, "OLA");
  EXPECT_EQ(terminal(1)["display"], "OLA             ");
  c->rtEnviaLiberacao(1, LiberaAcessoRespNumCartao, std::nullopt, "0000000000000042", LiberaAmbos);
  EXPECT_EQ(ok(1), MensagemOK);
  EXPECT_EQ(terminal(1)["release"], (json{{"kind", 3}, {"card", "0000000000000042"}, {"direction", 2}}));
  c->rtEnviaLiberacao(1, LiberaAcessoComSenha, "123456");
  EXPECT_EQ(terminal(1)["release"]["password"], "******");
  c->rtEnviaSinalSonoro(1, LeituraOK);
  EXPECT_EQ(terminal(1)["beep"], 4);
  c->rtTipoViolacao(1, AcionamentoSirene, SonoroInterno);
  EXPECT_EQ(terminal(1)["violation"], (json{2, 1}));
  c->rtParametros(1, ConsultaListaCartaoSenha, BloqueiaTodosCartoes, Habilitada, Habilitada, ListaBloqueios, 12);
  EXPECT_EQ(terminal(1)["parameters"], (json{4, 1, 1, 1, 0, 1, 12, 0}));
  c->rtLerTeclado(1, FinalizadorEnter, ZerosEsquerda, 8);
  EXPECT_EQ(terminal(1)["keypad"], (json{1, 1, 8}));

  c->rtColetaMantendo(1);
  EXPECT_EQ(ok(1), MensagemTemDados);
  EXPECT_EQ(c->getDadosRelogio(1), terminal(1)["records"][0]);
  EXPECT_EQ(terminal(1)["records"].size(), 3u);
  c->rtColetaEliminando(1);
  EXPECT_EQ(ok(1), MensagemTemDados);
  EXPECT_EQ(terminal(1)["records"].size(), 2u);
}

TEST_F(ContraSimulador, EveryProgrammingMethodIsUnderstood) {
  c->baInsereCartao(2, "0000000000000777", AcessosQtd3, 4, 12);
  EXPECT_EQ(ok(2), MensagemOK);
  EXPECT_EQ(sim->atributosCartao(2, "0000000000000777"), "034012");
  c->baRetiraCartao(2, "0000000000000777");
  EXPECT_TRUE(terminal(2)["cards"].empty());
  c->baInsereCodAlternativo(2, "123456", "0000000000000777");
  EXPECT_EQ(terminal(2)["alternate_codes"], (json{{"123456", "0000000000000777"}}));
  c->baRetiraCodAlternativo(2, "123456");
  EXPECT_TRUE(terminal(2)["alternate_codes"].empty());

  c->ResetaFeriados();
  c->IncluiFeriado(1, 5);
  c->IncluiFeriado(15, 11);
  c->baAtualizaFeriados(2);
  EXPECT_EQ(terminal(2)["holidays"], (json{"01/05", "15/11"}));
  c->baLimpaProgramacao(2, Feriados);
  EXPECT_TRUE(terminal(2)["holidays"].empty());

  c->baAtualizaData(2, DataHora{std::string("2031-12-31 23:59:00")});
  EXPECT_EQ(terminal(2)["clock"].get<std::string>().substr(0, 8), "31123123");
  c->baProgramaMsg(2, Entrada, "ENTRADA");
  EXPECT_EQ(terminal(2)["messages"]["15"], "ENTRADA         ");
  c->baProgramaAcionamento(2, CatracaBidirecionalDepSensor, "0030");
  EXPECT_EQ(terminal(2)["actuator_programmed"], 10);
  EXPECT_EQ(terminal(2)["actuation_time"], "0030");
  c->baAlteraTurno(2, 7, 8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(terminal(2)["shifts"]["7"], (json{8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0}));
  c->baAlteraJornada(2, 3, 1, 2, 3, 4, 5, 6, 0);
  EXPECT_EQ(terminal(2)["schedules"]["3"], (json{0, 1, 2, 3, 4, 5, 6})) << "Sunday first on the wire";
  c->baProgramaSirene(2, 4, 12, 30, Externo, 10, Ligado, Desligado, Ligado, Ligado, Ligado, Desligado, Ligado);
  auto sirene = terminal(2)["sirens"]["4"];
  EXPECT_EQ(sirene["time"], "12:30");
  EXPECT_EQ(sirene["type"], 1);
  EXPECT_EQ(sirene["rings"], (json{{"mon", true}, {"tue", false}, {"wed", true}, {"thu", true}, {"fri", true},
                                   {"sat", false}, {"sun", true}}));
  c->baProgramaContadorAcesso(2, 6, 45);
  EXPECT_EQ(terminal(2)["access_counter"], "06:45");
  c->baProgramaAmostragem(2, 200);
  EXPECT_EQ(terminal(2)["sampling"], 200);
  c->baProgramaHorarioVerao(2, 5, 11, 21, 2);
  EXPECT_EQ(terminal(2)["daylight_saving"], "05/11-21/02");

  // The record buffer.
  c->baColetaMantendo(2);
  EXPECT_EQ(ok(2), MensagemTemDados);
  std::string primeiro = c->getDadosRelogio(2);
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
  ASSERT_EQ(status.size(), 26u);
  EXPECT_EQ(status.substr(2, 4), "0001") << "records left after the pointer";
  c->baLimpaBufferColeta(2);
  EXPECT_TRUE(terminal(2)["records"].empty());
  c->baColetaMantendo(2);
  EXPECT_EQ(ok(2), MensagemNaoTemDados);
  EXPECT_EQ(primeiro.size(), 36u);
}

TEST_F(ContraSimulador, RefusalsAndSilence) {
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
  c->baSolicitaStatus(5);  // the line still works
  EXPECT_EQ(ok(5), MensagemStatus);
}

TEST_F(ContraSimulador, MisbehavioursAgainstTheRetries) {
  vornsim::Falhas f;
  f.descartaProximas = 1;
  sim->defineFalhas(f);
  c->baSolicitaStatus(5);
  EXPECT_EQ(ok(5), MensagemStatus) << "a dropped first reply is recovered by the second attempt";
  EXPECT_EQ(sim->contadores().descartadas, 1u);

  f = {};
  f.divide = 1.0;
  f.semente = 7;
  sim->defineFalhas(f);
  for (int i = 0; i < 10; ++i) {
    c->baColetaMantendo(1);
    ASSERT_EQ(c->chegaramDadosRelogio(1), OK) << "a split reply is reassembled";
    c->baRestauraPonteiroColeta(1);
  }
  EXPECT_GE(sim->contadores().divididas, 10u);

  f = {};
  f.lixo = 1.0;
  f.semente = 11;
  sim->defineFalhas(f);
  int certas = 0;
  for (int i = 0; i < 10; ++i) {
    c->baSolicitaStatus(5);
    certas += c->chegaramDadosRelogio(5) == OK;
  }
  EXPECT_EQ(certas, 10) << "garbage before a reply is skipped";

  f = {};
  f.outroEndereco = 1.0;
  sim->defineFalhas(f);
  auto inicio = steady_clock::now();
  c->baSolicitaStatus(5);
  EXPECT_NE(c->chegaramDadosRelogio(5), OK) << "a reply from another address is never taken";
  EXPECT_LT(steady_clock::now() - inicio, 550ms) << "each such reply ends its attempt at once";
}

TEST(Simulador, ParsesAddressSets) {
  EXPECT_EQ(vornsim::analisaRelogios("1,2,5-8"), (std::set<int>{1, 2, 5, 6, 7, 8}));
  EXPECT_EQ(vornsim::analisaRelogios("0"), (std::set<int>{0}));
  EXPECT_THROW(vornsim::analisaRelogios("33"), std::invalid_argument);
  EXPECT_THROW(vornsim::analisaRelogios("5-2"), std::invalid_argument);
  EXPECT_THROW(vornsim::analisaRelogios("x"), std::invalid_argument);
  EXPECT_THROW(vornsim::analisaRelogios("1,,2"), std::invalid_argument);
}

// --- The programs --------------------------------------------------------------

struct Saida {
  int codigo;
  std::string texto;
};

// Runs a program and waits for it; its standard output is returned.
Saida roda(std::vector<std::string> args, bool comErros = false) {
  int tubo[2];
  if (::pipe(tubo) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(tubo[1], 1);
    ::close(tubo[0]);
    ::close(tubo[1]);
    if (comErros) {
      ::dup2(1, 2);
    } else {
      int nulo = ::open("/dev/null", O_WRONLY);
      ::dup2(nulo, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(tubo[1]);
  std::string texto;
  char b[4096];
  ssize_t n;
  while ((n = ::read(tubo[0], b, sizeof b)) > 0) texto.append(b, static_cast<std::size_t>(n));
  ::close(tubo[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, texto};
}

class Vornctl : public ::testing::Test {
 protected:
  void SetUp() override {
    vornsim::Configuracao cfg;
    cfg.relogios = {1, 2};
    cfg.registrosIniciais = 3;
    sim = std::make_unique<vornsim::Simulador>(cfg);
    caminho = sim->abrePty();
    sim->iniciar();
  }
  Saida ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {VORNCTL, "--device", caminho, "--json"});
    return roda(args);
  }
  std::unique_ptr<vornsim::Simulador> sim;
  std::string caminho;
};

TEST_F(Vornctl, SubcommandsWithJson) {
  auto r = ctl({"status", "1"});
  ASSERT_EQ(r.codigo, 0) << r.texto;
  auto j = json::parse(r.texto);
  EXPECT_EQ(j["outcome"], "ok");
  EXPECT_EQ(j["reply"], "status");
  EXPECT_EQ(j["data"].get<std::string>().size(), 26u);

  r = ctl({"scan", "--from", "1", "--to", "3"});
  ASSERT_EQ(r.codigo, 0) << r.texto;
  j = json::parse(r.texto);
  ASSERT_EQ(j["clocks"].size(), 3u);
  EXPECT_EQ(j["clocks"][0]["outcome"], "ok");
  EXPECT_EQ(j["clocks"][2]["outcome"], "no-answer");

  EXPECT_EQ(ctl({"cards", "add", "1", "0000000000000099", "--password", "246810"}).codigo, 0);
  EXPECT_TRUE(sim->senhaConfere(1, "0000000000000099", "246810"));
  EXPECT_EQ(ctl({"message", "2", "OI"}).codigo, 0);
  EXPECT_EQ(sim->estado()["2"]["display"], "OI              ");
  EXPECT_EQ(ctl({"holidays", "send", "1,2", "01/01", "25/12"}).codigo, 0);
  EXPECT_EQ(sim->estado()["2"]["holidays"], (json{"01/01", "25/12"}));
  EXPECT_EQ(ctl({"siren", "1", "3", "07:30", "--type", "external", "--days", "sat,sun"}).codigo, 0);
  EXPECT_EQ(sim->estado()["1"]["sirens"]["3"]["rings"]["sat"], true);
  EXPECT_EQ(ctl({"shift", "1", "2", "08:00-12:00", "13:00-17:00"}).codigo, 0);
  EXPECT_EQ(sim->estado()["1"]["shifts"]["2"][6], 17);
  EXPECT_EQ(ctl({"buffer", "save", "1"}).codigo, 0);
  EXPECT_EQ(ctl({"beep", "1", "--pattern", "alarm"}).codigo, 0);
  EXPECT_EQ(sim->estado()["1"]["beep"], 3);

  r = ctl({"collect", "1,2"});
  ASSERT_EQ(r.codigo, 0) << r.texto;
  int registros = 0;
  std::istringstream linhas(r.texto);
  for (std::string l; std::getline(linhas, l);) {
    auto rec = json::parse(l);
    if (rec.contains("record")) ++registros;
    if (rec.contains("summary")) {
      EXPECT_EQ(rec["summary"], (json{{"1", 3}, {"2", 3}}));
    }
  }
  EXPECT_EQ(registros, 6);
  EXPECT_TRUE(sim->estado()["1"]["records"].empty());

  sim->acrescentaRegistro(2, "0000000000000042", 1);
  r = ctl({"collect", "2", "--online", "--keep"});
  ASSERT_EQ(r.codigo, 0) << r.texto;
  EXPECT_NE(r.texto.find("0000000000000042"), std::string::npos) << r.texto;
  EXPECT_EQ(sim->estado()["2"]["records"].size(), 1u) << "--keep leaves it";
}

TEST_F(Vornctl, ExitCodes) {
  EXPECT_EQ(ctl({"status", "7"}).codigo, 3) << "no answer";
  EXPECT_EQ(ctl({"dst", "1", "05/13", "01/02"}).codigo, 4) << "a refusal";
  EXPECT_EQ(ctl({"status", "33"}).codigo, 2) << "an address outside 0 to 32";
  EXPECT_EQ(ctl({"beep", "1", "--pattern", "loud"}).codigo, 2);
  auto r = ctl({"sampling", "1", "256"});
  EXPECT_EQ(r.codigo, 2);
  EXPECT_NE(r.texto.find("run-time error 5"), std::string::npos) << r.texto;
  EXPECT_EQ(ctl({"frobnicate"}).codigo, 2);
  EXPECT_EQ(roda({VORNCTL, "--device", "/dev/vorn-no-such-port", "status", "1"}).codigo, 5);
  EXPECT_EQ(roda({VORNCTL, "--help"}).codigo, 0);
}

TEST_F(Vornctl, TraceShowsFramesButNoPassword) {
  auto r = roda({VORNCTL, "--device", caminho, "--trace", "cards", "add", "1", "0000000000000099", "--password",
                 "246810"},
                true);
  ASSERT_EQ(r.codigo, 0) << r.texto;
  EXPECT_NE(r.texto.find("> FE 01 00 0B 00 00 00 00 00 00 00 99 ** ** ** ** F0"), std::string::npos) << r.texto;
  EXPECT_NE(r.texto.find("< FE 01 0F 00"), std::string::npos) << r.texto;
  EXPECT_EQ(r.texto.find("24 68 10"), std::string::npos) << r.texto;
}

TEST(Programas, DemoRunsToTheEnd) {
  auto r = roda({VORNCTL, "demo"});
  EXPECT_EQ(r.codigo, 0) << r.texto;
  EXPECT_NE(r.texto.find("every step was a real exchange"), std::string::npos) << r.texto;
}

TEST(Programas, SimulatorProgramServesAndWritesItsState) {
  auto estado = std::filesystem::temp_directory_path() / ("vorn-sim-state-" + std::to_string(::getpid()) + ".json");
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(tubo[1], 1);
    ::close(tubo[0]);
    ::close(tubo[1]);
    std::string e = estado.string();
    ::execl(VORN_SIM, VORN_SIM, "--clocks", "4", "--records", "2", "--state", e.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(tubo[1]);
  // Ready when it has printed the path of its line.
  std::string caminho;
  char ch;
  while (::read(tubo[0], &ch, 1) == 1 && ch != '\n') caminho += ch;
  ::close(tubo[0]);
  ASSERT_FALSE(caminho.empty());
  {
    cVornDll c;
    ASSERT_TRUE(c.InitComPort(caminho, 9600, "N", 8, "1"));
    c.baColetaEliminando(4);
    EXPECT_EQ(c.getFuncaoRelogio(4), MensagemTemDados);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream f(estado);
  auto j = json::parse(f);
  EXPECT_EQ(j["4"]["records"].size(), 1u);
  std::filesystem::remove(estado);
}

}  // namespace
}  // namespace vorn
