// vornctl: the command line for technicians and scripts.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>
#include <vorn/event_loop.hpp>

#include "demo.hpp"
#include "session.hpp"

using namespace vornctl;

namespace {

int32_t inteiro(const std::string& texto, const std::string& oque) {
  try {
    std::size_t usado = 0;
    long v = std::stol(texto, &usado);
    if (usado == texto.size() && v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  } catch (...) {
  }
  throw Falha{ArgumentosInvalidos, "invalid " + oque + " \"" + texto + "\""};
}

// "HH:MM" or "DD/MM": two numbers around a separator.
std::pair<int32_t, int32_t> par(const std::string& texto, char separador, const std::string& oque) {
  auto i = texto.find(separador);
  if (i == std::string::npos) throw Falha{ArgumentosInvalidos, "invalid " + oque + " \"" + texto + "\""};
  return {inteiro(texto.substr(0, i), oque), inteiro(texto.substr(i + 1), oque)};
}

// A name from a table, or a number.
int32_t escolha(const std::string& texto, const std::map<std::string, int32_t>& nomes, const std::string& oque) {
  auto it = nomes.find(texto);
  if (it != nomes.end()) return it->second;
  if (!texto.empty() && (std::isdigit(static_cast<unsigned char>(texto[0])) || texto[0] == '-'))
    return inteiro(texto, oque);
  std::string aceitos;
  for (const auto& [n, v] : nomes) aceitos += (aceitos.empty() ? "" : ", ") + n;
  throw Falha{ArgumentosInvalidos, "unknown " + oque + " \"" + texto + "\" (one of: " + aceitos + ", or a number)"};
}

const std::map<std::string, int32_t> Sinais{{"released", vorn::AcessoLiberado}, {"denied", vorn::AcessoNegado},
                                            {"attention", vorn::Atencao},       {"alarm", vorn::Alarme},
                                            {"read-ok", vorn::LeituraOK},       {"silence", vorn::Silencio}};
const std::map<std::string, int32_t> Acionamentos{
    {"none", vorn::SemAcionamento},
    {"lock", vorn::FechaduraSemSensor},
    {"lock-sensor", vorn::FechaduraComSensor},
    {"turnstile-in", vorn::CatracaDeEntrada},
    {"turnstile-out", vorn::CatracaDeSaida},
    {"turnstile-both-sensor", vorn::CatracaBidirecionalDepSensor},
    {"turnstile-free", vorn::CatracaEntradaSaidaLivre},
    {"turnstile-both", vorn::CatracaBidirecionalIndepSensor},
    {"safe-3-readers", vorn::CatracaCofre3Leitores},
    {"safe-2-readers", vorn::CatracaCofre2Leitores},
    {"double-lock", vorn::FechaduraDuplaSemSensor}};
const std::map<std::string, int32_t> Listas{{"all", vorn::Todas},          {"cards-codes", vorn::CartoesCodAlternativo},
                                            {"codes", vorn::CodAlternativo}, {"holidays", vorn::Feriados},
                                            {"shifts", vorn::Turnos},        {"schedules", vorn::Jornadas},
                                            {"messages", vorn::MensagensFuncoes}, {"sirens", vorn::Sirene}};
const std::map<std::string, int32_t> Politicas{{"all", vorn::LiberaTodosCartoes},
                                               {"none", vorn::BloqueiaTodosCartoes},
                                               {"list", vorn::ConsultaListaCartao},
                                               {"list-password", vorn::ConsultaListaCartaoSenha}};
const std::map<std::string, int32_t> Direcoes{{"none", vorn::NaoLibera}, {"in", vorn::LiberaEntrada},
                                              {"out", vorn::LiberaSaida}, {"both", vorn::LiberaAmbos}};
const std::map<std::string, int32_t> Liberacoes{{"deny", vorn::NaoLiberaAcesso},
                                                {"allow", vorn::LiberaAcesso},
                                                {"password", vorn::LiberaAcessoComSenha},
                                                {"card", vorn::LiberaAcessoRespNumCartao}};
const std::map<std::string, int32_t> Sirenes{{"internal", vorn::Interno}, {"external", vorn::Externo},
                                             {"auxiliary", vorn::Auxiliar}};

// The list of serial devices on this machine.
int listaPortas(bool json) {
  namespace fs = std::filesystem;
  nlohmann::json portas = nlohmann::json::array();
  std::error_code ec;
  for (const char* padrao : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"}) {
    for (const auto& e : fs::directory_iterator("/dev", ec)) {
      auto nome = e.path().filename().string();
      if (nome.rfind(padrao, 0) == 0) portas.push_back({{"path", e.path().string()}});
    }
  }
  if (fs::exists("/dev/serial/by-id", ec))
    for (const auto& e : fs::directory_iterator("/dev/serial/by-id", ec))
      portas.push_back({{"path", e.path().string()}, {"target", fs::canonical(e.path(), ec).string()}});
  std::sort(portas.begin(), portas.end(), [](const auto& a, const auto& b) { return a["path"] < b["path"]; });
  if (json) {
    std::cout << nlohmann::json{{"ports", portas}}.dump() << std::endl;
  } else {
    for (const auto& p : portas) {
      std::cout << p["path"].get<std::string>();
      if (p.contains("target")) std::cout << " -> " << p["target"].get<std::string>();
      std::cout << "\n";
    }
    if (portas.empty()) std::cout << "no serial ports found\n";
  }
  return Feito;
}

// Clock addresses: "5", "1,2", "1-4".
std::vector<int> relogios(const std::string& texto) {
  std::vector<int> r;
  std::size_t i = 0;
  while (i <= texto.size()) {
    auto virgula = texto.find(',', i);
    std::string parte = texto.substr(i, virgula == std::string::npos ? std::string::npos : virgula - i);
    auto traco = parte.find('-', 1);
    int a = inteiro(parte.substr(0, traco), "clock address");
    int b = traco == std::string::npos ? a : inteiro(parte.substr(traco + 1), "clock address");
    if (a < 0 || b > 32 || a > b) throw Falha{ArgumentosInvalidos, "clock address \"" + parte + "\" is not within 0 to 32"};
    for (int e = a; e <= b; ++e) r.push_back(e);
    if (virgula == std::string::npos) break;
    i = virgula + 1;
  }
  return r;
}

int umRelogio(const std::string& texto) {
  auto r = relogios(texto);
  if (r.size() != 1) throw Falha{ArgumentosInvalidos, "one clock address is needed here, not \"" + texto + "\""};
  return r[0];
}

// Collects every record of each clock; each is written and flushed before
// the next is asked for.
int coleta(Sessao& s, const std::vector<int>& lista, bool mantendo, bool online, const std::string& formato,
           const std::string& arquivo) {
  std::ofstream arq;
  if (!arquivo.empty()) {
    arq.open(arquivo, std::ios::app);
    if (!arq) throw Falha{ArgumentosInvalidos, "cannot write to " + arquivo};
  }
  std::ostream& out = arquivo.empty() ? std::cout : arq;
  const bool barra = ::isatty(STDERR_FILENO) != 0;
  bool cabecalho = formato == "csv";
  int pior = Feito;
  nlohmann::json resumo = nlohmann::json::object();
  for (int r : lista) {
    int n = 0;
    for (;;) {
      auto& c = s.linha();
      try {
        if (online) mantendo ? c.rtColetaMantendo(r) : c.rtColetaEliminando(r);
        else mantendo ? c.baColetaMantendo(r) : c.baColetaEliminando(r);
      } catch (const vorn::DeviceError& e) {
        throw Falha{ErroDispositivo, e.what()};
      }
      auto res = s.resultado(r);
      if (res["outcome"] != "ok") {
        pior = std::max(pior, static_cast<int>(SemResposta));
        if (!s.json()) std::cerr << (barra ? "\n" : "") << "clock " << r << ": no answer after " << n << " records\n";
        break;
      }
      if (res["reply"] != "data") break;
      ++n;
      const std::string dados = res["data"];
      if (formato == "jsonl" || s.json()) {
        out << nlohmann::json{{"clock", r}, {"record", dados}}.dump() << std::endl;
      } else if (formato == "csv") {
        if (cabecalho) out << "clock,record\n";
        cabecalho = false;
        out << r << "," << dados << std::endl;
      } else {
        out << "clock " << r << "  " << dados << std::endl;
      }
      if (barra) std::cerr << "\rclock " << r << ": " << n << " records collected" << std::flush;
    }
    if (barra) std::cerr << "\rclock " << r << ": " << n << " records collected\n";
    resumo[std::to_string(r)] = n;
  }
  if (s.json()) std::cout << nlohmann::json{{"summary", resumo}}.dump() << std::endl;
  return pior;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vornctl: drive time-clock and access-control terminals on a serial line"};
  app.require_subcommand(1);
  Conexao con;
  app.add_option("--device", con.dispositivo, "Serial device path (/dev/ttyUSB0, /dev/serial/by-id/...)");
  app.add_option("--port", con.porta, "Port number N, for /dev/ttyS<N-1>")->check(CLI::Range(1, 32767));
  app.add_option("--baud", con.baud, "Baud rate")->capture_default_str();
  app.add_option("--parity", con.paridade, "Parity: N, E, O, M or S")->capture_default_str();
  app.add_option("--data-bits", con.bitsDados, "Data bits, 5 to 8")->capture_default_str();
  app.add_option("--stop-bits", con.bitsParada, "Stop bits: 1, 1.5 or 2")->capture_default_str();
  app.add_flag("--dtr", con.dtr, "Half-duplex line switched with DTR");
  app.add_option("--dtr-guard", con.guardaDtr, "DTR guard times TX,RX in ms (with --dtr)");
  app.add_flag("--json", con.json, "Print results as JSON for scripts");
  app.add_flag("--trace", con.trace, "Print every frame out and in on stderr (passwords masked)");
  app.footer(
      "Exit codes: 0 done, 2 bad arguments, 3 a terminal did not answer, 4 a terminal refused, 5 device error.");

  // Each subcommand sets this to the work it does once the line is open.
  std::function<int(Sessao&)> trabalho;
  bool semLinha = false;
  std::string a1, a2, a3, a4;
  std::vector<std::string> varios;

  auto sub = [&](const char* nome, const char* ajuda) { return app.add_subcommand(nome, ajuda); };
  auto relogioArg = [&](CLI::App* c, std::string& destino, const char* ajuda = "Clock address 0 to 32") {
    c->add_option("clock", destino, ajuda)->required();
  };

  // --- Lines and status --------------------------------------------------
  auto ports = sub("ports", "List the serial devices on this machine");
  ports->callback([&] { semLinha = true; });

  auto demo = sub("demo", "Run a guided demonstration against simulated terminals");
  demo->callback([&] { semLinha = true; });

  int de = 0, ate = 32;
  auto scan = sub("scan", "Ask a range of addresses for their status");
  scan->add_option("--from", de, "First address")->check(CLI::Range(0, 32));
  scan->add_option("--to", ate, "Last address")->check(CLI::Range(0, 32));
  scan->callback([&] {
    trabalho = [&](Sessao& s) {
      nlohmann::json tabela = nlohmann::json::array();
      for (int r = de; r <= ate; ++r) {
        s.linha().baSolicitaStatus(r);
        auto res = s.resultado(r);
        tabela.push_back(res);
        if (!s.json())
          std::cout << "clock " << r << ": "
                    << (res["outcome"] == "ok" ? "answered " + res["data"].get<std::string>() : "no answer")
                    << std::endl;
      }
      if (s.json()) std::cout << nlohmann::json{{"clocks", tabela}}.dump() << std::endl;
      return Feito;
    };
  });

  auto status = sub("status", "Ask one terminal for its status");
  relogioArg(status, a1);
  status->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      return s.comando("status", r, [&] { s.linha().baSolicitaStatus(r); });
    };
  });

  // --- Records -------------------------------------------------------------
  bool manter = false, coletaOnline = false;
  std::string formato = "table", arquivo;
  auto collect = sub("collect", "Collect every record of one or more terminals");
  relogioArg(collect, a1, "Clock addresses: 5, 1,2 or 1-4");
  collect->add_flag("--keep", manter, "Leave the records in the terminal (default: delete each one read)");
  collect->add_flag("--online", coletaOnline, "Use the online collection commands");
  collect->add_option("--format", formato, "table, csv or jsonl")->check(CLI::IsMember({"table", "csv", "jsonl"}));
  collect->add_option("--out", arquivo, "Append the records to this file");
  collect->callback([&] { trabalho = [&](Sessao& s) { return coleta(s, relogios(a1), manter, coletaOnline, formato, arquivo); }; });

  auto buffer = sub("buffer", "Manage a terminal's record buffer");
  buffer->require_subcommand(1);
  for (auto [nome, ajuda] : std::vector<std::pair<const char*, const char*>>{
           {"clear", "Clear the record buffer"},
           {"save", "Save the collection pointer"},
           {"restore", "Restore the saved collection pointer"},
           {"backup", "Start a backup"}}) {
    auto c = buffer->add_subcommand(nome, ajuda);
    relogioArg(c, a1);
    std::string qual = nome;
    c->callback([&, qual] {
      trabalho = [&, qual](Sessao& s) {
        int r = umRelogio(a1);
        auto& l = s.linha();
        return s.comando("buffer " + qual, r, [&] {
          if (qual == "clear") l.baLimpaBufferColeta(r);
          else if (qual == "save") l.baSalvaPonteiroColeta(r);
          else if (qual == "restore") l.baRestauraPonteiroColeta(r);
          else l.baIniciaBackUp(r);
        });
      };
    });
  }

  // --- Clock, display, release ---------------------------------------------
  auto clock = sub("clock", "Set terminals' clocks");
  clock->require_subcommand(1);
  auto clockSet = clock->add_subcommand("set", "Set the clock to now or to --at");
  std::string quando;
  bool online = false;
  relogioArg(clockSet, a1, "Clock addresses: 5, 1,2 or 1-4");
  clockSet->add_option("--at", quando, "The instant, as 2024-05-01 08:00:00 (default: now)");
  clockSet->add_flag("--online", online, "Send it as an online command");
  clockSet->callback([&] {
    trabalho = [&](Sessao& s) {
      int pior = Feito;
      for (int r : relogios(a1)) {
        std::optional<vorn::DataHora> data;
        if (!quando.empty()) data = vorn::DataHora{quando};
        pior = std::max(pior, static_cast<int>(s.comando("clock set", r, [&] {
          online ? s.linha().rtAtualizaData(r, data) : s.linha().baAtualizaData(r, data);
        })));
      }
      return pior;
    };
  });

  auto message = sub("message", "Show a text on a terminal's display");
  relogioArg(message, a1);
  message->add_option("text", a2, "Up to 16 characters")->required();
  message->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      return s.comando("message", r, [&] { s.linha().rtEnviaMsg(r, a2); });
    };
  });

  std::string tipo = "allow", senha, cartao, direcao = "none";
  auto release = sub("release", "Order or refuse a release");
  relogioArg(release, a1);
  release->add_option("--kind", tipo, "deny, allow, password or card")->capture_default_str();
  release->add_option("--password", senha, "Password (with --kind password)");
  release->add_option("--card", cartao, "Card number (with --kind card)");
  release->add_option("--direction", direcao, "none, in, out or both")->capture_default_str();
  release->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto k = static_cast<vorn::EnTipoLiberacao>(escolha(tipo, Liberacoes, "release kind"));
      auto d = static_cast<vorn::EnDirecao>(escolha(direcao, Direcoes, "direction"));
      std::vector<std::size_t> mascara;
      if (k == vorn::LiberaAcessoComSenha && !senha.empty()) {
        for (std::size_t i = 0; i < (senha.size() + 1) / 2; ++i) mascara.push_back(5 + i);
        mascara.push_back(5 + (senha.size() + 1) / 2 + (d == vorn::NaoLibera ? 0 : 1));
      }
      return s.comando("release", r, [&] {
        s.linha().rtEnviaLiberacao(r, k, senha.empty() ? std::nullopt : std::optional(senha),
                                   cartao.empty() ? std::nullopt : std::optional(cartao), d);
      }, mascara);
    };
  });

  std::string padrao = "attention";
  auto beep = sub("beep", "Make a terminal beep");
  relogioArg(beep, a1);
  beep->add_option("--pattern", padrao, "released, denied, attention, alarm, read-ok, silence")->capture_default_str();
  beep->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto p = static_cast<vorn::EnSinalSonoro>(escolha(padrao, Sinais, "beep pattern"));
      return s.comando("beep", r, [&] { s.linha().rtEnviaSinalSonoro(r, p); });
    };
  });

  int digitos = 4;
  bool enter = false;
  std::string mascaraTeclado = "none";
  auto keypad = sub("keypad", "Ask a terminal to read its keypad");
  relogioArg(keypad, a1);
  keypad->add_option("--digits", digitos, "Number of digits")->capture_default_str();
  keypad->add_flag("--enter", enter, "The entry ends with Enter");
  keypad->add_option("--mask", mascaraTeclado, "none, zeros or password")->capture_default_str();
  keypad->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto m = static_cast<vorn::EnMascara>(
          escolha(mascaraTeclado, {{"none", vorn::SemMascara}, {"zeros", vorn::ZerosEsquerda}, {"password", vorn::Senha}},
                  "keypad mask"));
      return s.comando("keypad", r, [&] {
        s.linha().rtLerTeclado(r, enter ? vorn::FinalizadorEnter : vorn::SemFinalizador, m, digitos);
      });
    };
  });

  std::string entrada = "list", saidaPol = "list";
  bool porSenha = false, porMestre = false, bloqueios = false;
  int digitosCartao = 16;
  auto params = sub("params", "Set a terminal's access parameters");
  relogioArg(params, a1);
  params->add_option("--entry", entrada, "Entry policy: all, none, list, list-password")->capture_default_str();
  params->add_option("--exit", saidaPol, "Exit policy: all, none, list, list-password")->capture_default_str();
  params->add_flag("--password-query", porSenha, "Allow queries by password");
  params->add_flag("--master-query", porMestre, "Allow queries by master card");
  params->add_flag("--blocklist", bloqueios, "The local list lists blocked cards");
  params->add_option("--card-digits", digitosCartao, "Digits of a card")->capture_default_str();
  params->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto e = static_cast<vorn::EnLibEntradaSaida>(escolha(entrada, Politicas, "entry policy"));
      auto x = static_cast<vorn::EnLibEntradaSaida>(escolha(saidaPol, Politicas, "exit policy"));
      return s.comando("params", r, [&] {
        s.linha().rtParametros(r, e, x, porSenha ? vorn::Habilitada : vorn::Desabilitada,
                               porMestre ? vorn::Habilitada : vorn::Desabilitada,
                               bloqueios ? vorn::ListaBloqueios : vorn::ListaPermissoes, digitosCartao);
      });
    };
  });

  int violEntrada = 0, violSaida = 0;
  auto violation = sub("violation", "Set how a terminal signals a violation (0 none, 1 buzzer, 2 siren, 3 both)");
  relogioArg(violation, a1);
  violation->add_option("--entry", violEntrada, "Entrance side")->capture_default_str();
  violation->add_option("--exit", violSaida, "Exit side")->capture_default_str();
  violation->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      return s.comando("violation", r, [&] {
        s.linha().rtTipoViolacao(r, static_cast<vorn::EnViolacao>(violEntrada), static_cast<vorn::EnViolacao>(violSaida));
      });
    };
  });

  auto actuator = sub("actuator", "Tell a terminal which actuator it drives (online)");
  relogioArg(actuator, a1);
  actuator->add_option("type", a2, "none, lock, lock-sensor, turnstile-in, ... or a number")->required();
  actuator->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto t = static_cast<vorn::EnTipoAcinamento>(escolha(a2, Acionamentos, "actuator type"));
      return s.comando("actuator", r, [&] { s.linha().rtTipoAcionamento(r, t); });
    };
  });

  // --- Cards and codes -------------------------------------------------------
  auto cards = sub("cards", "Add, remove or clear cards");
  cards->require_subcommand(1);
  int limite = vorn::AcessoLivre, numeroMsg = 0, jornada = 0;
  bool retiraOnline = false;
  auto cardsAdd = cards->add_subcommand("add", "Add a card: online with --password, else programmed");
  relogioArg(cardsAdd, a1);
  cardsAdd->add_option("card", a2, "16 digits")->required();
  cardsAdd->add_option("--password", senha, "Password (6 digits): an online insert into the control list");
  cardsAdd->add_option("--limit", limite, "Accesses allowed, 0 to 9 (9: free)")->capture_default_str();
  cardsAdd->add_option("--message", numeroMsg, "Message number, 0 to 15")->capture_default_str();
  cardsAdd->add_option("--schedule", jornada, "Working-day schedule code")->capture_default_str();
  cardsAdd->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      if (!senha.empty()) {
        // The password and the checksum are masked in the trace.
        return s.comando("cards add", r, [&] { s.linha().rtInsereCartao(r, a2, senha); }, {12, 13, 14, 15});
      }
      return s.comando("cards add", r, [&] {
        s.linha().baInsereCartao(r, a2, static_cast<vorn::EnLimite>(limite), numeroMsg, jornada);
      });
    };
  });
  auto cardsRemove = cards->add_subcommand("remove", "Remove a card");
  relogioArg(cardsRemove, a1);
  cardsRemove->add_option("card", a2, "16 digits")->required();
  cardsRemove->add_flag("--online", retiraOnline, "Send it as an online command");
  cardsRemove->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      return s.comando("cards remove", r, [&] {
        retiraOnline ? s.linha().rtRetiraCartao(r, a2) : s.linha().baRetiraCartao(r, a2);
      });
    };
  });
  auto cardsClear = cards->add_subcommand("clear", "Empty the control list");
  relogioArg(cardsClear, a1);
  cardsClear->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      return s.comando("cards clear", r, [&] { s.linha().rtLimpaListaControle(r); });
    };
  });

  auto codes = sub("codes", "Add or remove alternate codes");
  codes->require_subcommand(1);
  auto codesAdd = codes->add_subcommand("add", "Tie an alternate code to a card");
  relogioArg(codesAdd, a1);
  codesAdd->add_option("code", a2, "6 digits")->required();
  codesAdd->add_option("card", a3, "16 digits")->required();
  codesAdd->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      return s.comando("codes add", r, [&] { s.linha().baInsereCodAlternativo(r, a2, a3); });
    };
  });
  auto codesRemove = codes->add_subcommand("remove", "Remove an alternate code");
  relogioArg(codesRemove, a1);
  codesRemove->add_option("code", a2, "6 digits")->required();
  codesRemove->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      return s.comando("codes remove", r, [&] { s.linha().baRetiraCodAlternativo(r, a2); });
    };
  });

  // --- Schedules -------------------------------------------------------------
  auto holidays = sub("holidays", "Send holidays to terminals");
  holidays->require_subcommand(1);
  auto holidaysSend = holidays->add_subcommand("send", "Send a holiday list (up to 30 DD/MM) to terminals");
  relogioArg(holidaysSend, a1, "Clock addresses: 5, 1,2 or 1-4");
  holidaysSend->add_option("dates", varios, "Holidays as DD/MM");
  holidaysSend->callback([&] {
    trabalho = [&](Sessao& s) {
      auto lista = relogios(a1);
      s.linha().ResetaFeriados();
      if (varios.size() > 30) throw Falha{ArgumentosInvalidos, "a terminal takes at most 30 holidays"};
      for (const auto& d : varios) {
        auto [dia, mes] = par(d, '/', "holiday");
        s.linha().IncluiFeriado(dia, mes);
      }
      int pior = Feito;
      for (int r : lista)
        pior = std::max(pior, static_cast<int>(s.comando("holidays send", r, [&] { s.linha().baAtualizaFeriados(r); })));
      return pior;
    };
  });

  auto shift = sub("shift", "Program a shift: up to four windows HH:MM-HH:MM");
  relogioArg(shift, a1);
  shift->add_option("code", a2, "Shift code")->required();
  shift->add_option("windows", varios, "Windows as 08:00-12:00")->required();
  shift->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      if (varios.size() > 4) throw Falha{ArgumentosInvalidos, "a shift has at most four windows"};
      std::array<int32_t, 16> v{};
      for (std::size_t i = 0; i < varios.size(); ++i) {
        auto traco = varios[i].find('-');
        if (traco == std::string::npos) throw Falha{ArgumentosInvalidos, "invalid window \"" + varios[i] + "\""};
        auto [h1, m1] = par(varios[i].substr(0, traco), ':', "time");
        auto [h2, m2] = par(varios[i].substr(traco + 1), ':', "time");
        v[i * 4] = h1, v[i * 4 + 1] = m1, v[i * 4 + 2] = h2, v[i * 4 + 3] = m2;
      }
      int codigo = inteiro(a2, "shift code");
      return s.comando("shift", r, [&] {
        s.linha().baAlteraTurno(r, codigo, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                                v[12], v[13], v[14], v[15]);
      });
    };
  });

  auto schedule = sub("schedule", "Program a working-day schedule: a code for each day, Monday to Sunday");
  relogioArg(schedule, a1);
  schedule->add_option("code", a2, "Schedule code")->required();
  schedule->add_option("days", varios, "Seven codes, Monday to Sunday")->required()->expected(7);
  schedule->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      std::array<int32_t, 7> d{};
      for (std::size_t i = 0; i < 7; ++i) d[i] = inteiro(varios.at(i), "day code");
      int codigo = inteiro(a2, "schedule code");
      return s.comando("schedule", r, [&] {
        s.linha().baAlteraJornada(r, codigo, d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
      });
    };
  });

  std::string tipoSirene = "internal", dias = "mon,tue,wed,thu,fri";
  int duracao = 5;
  auto siren = sub("siren", "Program a siren entry");
  relogioArg(siren, a1);
  siren->add_option("code", a2, "Entry code")->required();
  siren->add_option("time", a3, "HH:MM")->required();
  siren->add_option("--type", tipoSirene, "internal, external or auxiliary")->capture_default_str();
  siren->add_option("--duration", duracao, "Duration")->capture_default_str();
  siren->add_option("--days", dias, "Days it rings: mon,tue,wed,thu,fri,sat,sun")->capture_default_str();
  siren->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto [h, m] = par(a3, ':', "time");
      auto toca = [&](const char* d) { return dias.find(d) != std::string::npos ? vorn::Ligado : vorn::Desligado; };
      auto t = static_cast<vorn::EnTipoSirene>(escolha(tipoSirene, Sirenes, "siren type"));
      int codigo = inteiro(a2, "siren entry code");
      return s.comando("siren", r, [&] {
        s.linha().baProgramaSirene(r, codigo, h, m, t, duracao, toca("mon"), toca("tue"), toca("wed"), toca("thu"),
                                   toca("fri"), toca("sat"), toca("sun"));
      });
    };
  });

  auto counter = sub("counter", "Program the access counter's time of day");
  relogioArg(counter, a1);
  counter->add_option("time", a2, "HH:MM")->required();
  counter->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto [h, m] = par(a2, ':', "time");
      return s.comando("counter", r, [&] { s.linha().baProgramaContadorAcesso(r, h, m); });
    };
  });

  auto dst = sub("dst", "Program the daylight-saving period");
  relogioArg(dst, a1);
  dst->add_option("start", a2, "DD/MM")->required();
  dst->add_option("end", a3, "DD/MM")->required();
  dst->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto [di, mi] = par(a2, '/', "date");
      auto [df, mf] = par(a3, '/', "date");
      return s.comando("dst", r, [&] { s.linha().baProgramaHorarioVerao(r, di, mi, df, mf); });
    };
  });

  // --- Messages, actuation, sampling, clearing ----------------------------------
  auto progMsg = sub("program-message", "Store a display message in a terminal");
  relogioArg(progMsg, a1);
  progMsg->add_option("number", a2, "Message number (0-21, 80-99)")->required();
  progMsg->add_option("text", a3, "Up to 16 characters")->required();
  progMsg->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto n = static_cast<vorn::EnMensagem>(inteiro(a2, "message number"));
      return s.comando("program-message", r, [&] { s.linha().baProgramaMsg(r, n, a3); });
    };
  });

  auto actuation = sub("actuation", "Program how a terminal drives its actuator");
  relogioArg(actuation, a1);
  actuation->add_option("type", a2, "Actuator type name or number")->required();
  actuation->add_option("time", a3, "Actuation time, four digits")->required();
  actuation->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto t = static_cast<vorn::EnTipoAcinamento>(escolha(a2, Acionamentos, "actuator type"));
      return s.comando("actuation", r, [&] { s.linha().baProgramaAcionamento(r, t, a3); });
    };
  });

  auto sampling = sub("sampling", "Program a terminal's sampling value (0 to 255)");
  relogioArg(sampling, a1);
  sampling->add_option("value", a2, "0 to 255")->required();
  sampling->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      int v = inteiro(a2, "sampling value");
      return s.comando("sampling", r, [&] { s.linha().baProgramaAmostragem(r, v); });
    };
  });

  auto clear = sub("clear", "Clear a programmed list");
  relogioArg(clear, a1);
  clear->add_option("list", a2, "all, cards-codes, codes, holidays, shifts, schedules, messages, sirens")->required();
  clear->callback([&] {
    trabalho = [&](Sessao& s) {
      int r = umRelogio(a1);
      auto l = static_cast<vorn::TipoLista>(escolha(a2, Listas, "list"));
      return s.comando("clear", r, [&] { s.linha().baLimpaProgramacao(r, l); });
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int r = app.exit(e);
    return r == 0 ? Feito : ArgumentosInvalidos;
  }

  try {
    if (semLinha) return demo->parsed() ? executaDemo() : listaPortas(con.json);
    Sessao s(con);
    return trabalho(s);
  } catch (const Falha& f) {
    if (con.json) std::cout << nlohmann::json{{"error", f.mensagem}, {"exit", f.codigo}}.dump() << std::endl;
    std::cerr << "vornctl: " << f.mensagem << std::endl;
    return f.codigo;
  } catch (const vorn::DeviceError& e) {
    std::cerr << "vornctl: " << e.what() << std::endl;
    return ErroDispositivo;
  } catch (const vorn::Error& e) {
    std::cerr << "vornctl: run-time error " << e.number() << ": " << e.what() << std::endl;
    return ArgumentosInvalidos;
  } catch (const std::exception& e) {
    std::cerr << "vornctl: " << e.what() << std::endl;
    return Interno;
  }
}
