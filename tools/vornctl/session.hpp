#pragma once
// What every vornctl subcommand shares: the connection, the outcome of an
// exchange, and how it is reported (text or JSON) with an exit code.

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>

#include "tracing_device.hpp"

namespace vornctl {

// Exit codes, as the help text and the README give them.
enum Saida : int {
  Feito = 0,
  Interno = 1,
  ArgumentosInvalidos = 2,
  SemResposta = 3,
  Recusado = 4,
  ErroDispositivo = 5,
  ErroEscrita = 6,   // the records could not be written
  BufferMudou = 7,   // a terminal's records changed during a collection
};

struct Conexao {
  std::string dispositivo;
  int porta = 0;
  int baud = 9600;
  std::string paridade = "N";
  int bitsDados = 8;
  std::string bitsParada = "1";
  bool dtr = false;
  std::string guardaDtr;  // "TX,RX" in ms, checked by GuardTimes()
  bool json = false;
  bool trace = false;
};

// The outcome of one exchange, turned into text or JSON only at output.
struct Result {
  enum Outcome { Ok, NoAnswer, InvalidReply };
  int clock = 0;
  std::string command;
  Outcome outcome = NoAnswer;
  std::string reply;  // with Ok: status, no-data, data, acknowledged, refused, unknown
  std::string data;   // with Ok: the reply's digits
};

nlohmann::json toJson(const Result& r);
std::string describe(const Result& r);
// Exit code of an outcome.
Saida exitCodeOf(const Result& r);

// One line of JSON. Bytes that are not UTF-8 (an argument may carry any)
// become U+FFFD instead of an exception.
std::string jsonLine(const nlohmann::json& j);

// An error that ends the program with a one-line message and a code.
struct Falha {
  Saida codigo;
  std::string mensagem;
};

class Sessao {
 public:
  explicit Sessao(const Conexao& c, std::ostream& saida = std::cout);

  vorn::cVornDll& linha() { return *linha_; }
  TracingDevice* rastro() { return rastro_; }
  bool json() const { return json_; }
  std::ostream& saida() { return saida_; }

  // Runs one command to one clock and reports it; the exit code it implies.
  Saida comando(const std::string& nome, int relogio, const std::function<void()>& chamada,
                const std::vector<std::size_t>& mascara = {});
  // Reads the outcome of the last exchange with `relogio`.
  Result resultado(int relogio);

 private:
  std::unique_ptr<vorn::cVornDll> linha_;
  TracingDevice* rastro_ = nullptr;
  bool json_;
  std::ostream& saida_;
};

const char* nomeFuncao(vorn::FuncaoRelogio f);

}  // namespace vornctl
