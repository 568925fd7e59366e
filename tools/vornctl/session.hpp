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

// Exit codes.
enum Saida : int {
  Feito = 0,
  Interno = 1,
  ArgumentosInvalidos = 2,
  SemResposta = 3,
  Recusado = 4,
  ErroDispositivo = 5,
};

struct Conexao {
  std::string dispositivo;
  int porta = 0;
  int baud = 9600;
  std::string paridade = "N";
  int bitsDados = 8;
  std::string bitsParada = "1";
  bool dtr = false;
  std::string guardaDtr;  // "TX,RX" in ms
  bool json = false;
  bool trace = false;
};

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
  nlohmann::json resultado(int relogio);

 private:
  std::unique_ptr<vorn::cVornDll> linha_;
  TracingDevice* rastro_ = nullptr;
  bool json_;
  std::ostream& saida_;
};

const char* nomeFuncao(vorn::FuncaoRelogio f);
// Exit code of an outcome read by resultado().
Saida codigoDe(const nlohmann::json& r);

}  // namespace vornctl
