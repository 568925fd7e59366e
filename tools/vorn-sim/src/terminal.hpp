#pragma once
// One simulated terminal: its tables, its record buffer, and its answer to a
// well-formed frame. No I/O here.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornsim {

// A frame as the line delivered it: address already decoded.
struct Pedido {
  int endereco;
  int codigo;
  std::string payload;
};

// The reply: function byte and payload (the line adds the framing).
struct Resposta {
  Resposta() = default;
  Resposta(int f, std::string p) : funcao(f), payload(std::move(p)) {}
  int funcao = 15;
  std::string payload;
  bool removeuRegistro = false;  // a deleting collection took a record
  std::string digitosRemovidos;
};

class Terminal {
 public:
  explicit Terminal(int endereco) : endereco_(endereco) {}

  void preenche(int registros);
  void acrescentaRegistro(const std::string& cartao, int direcao);
  Resposta trata(const Pedido& p);
  nlohmann::json json() const;

  bool senhaConfere(const std::string& cartao, const std::string& senha) const;
  std::optional<std::string> atributos(const std::string& cartao) const;

 private:
  struct Registro {
    int sequencia;
    std::string data, hora, cartao;  // DDMMYY, HHMMSS, 16 digits
    int direcao;
  };
  std::string digitos(const Registro& r) const;
  std::string statusDigitos() const;
  std::string relogioAgora() const;  // DDMMYYHHMMSS of the terminal's clock

  int endereco_;
  std::vector<Registro> registros_;
  std::size_t ponteiro_ = 0, ponteiroSalvo_ = 0;
  int proximaSequencia_ = 1;
  std::size_t backup_ = 0;
  bool temBackup_ = false;

  std::map<std::string, std::string> cartoes_;     // card -> its three attribute bytes (digits)
  std::map<std::string, std::string> codigos_;     // alternate code -> card
  std::map<int, std::vector<int>> turnos_;         // shift code -> 16 values
  std::map<int, std::vector<int>> jornadas_;       // schedule code -> Sunday..Saturday codes
  std::map<int, nlohmann::json> sirenes_;
  std::map<int, std::string> mensagens_;
  std::vector<std::pair<int, int>> feriados_;
  std::string display_;
  int acionamentoOnline_ = -1;
  int acionamentoProgramado_ = -1;
  std::string tempoAcionamento_;
  int amostragem_ = -1;
  std::string contador_;  // HH:MM
  std::string verao_;     // DD/MM-DD/MM
  std::vector<int> parametros_;
  std::vector<int> violacao_;
  nlohmann::json liberacao_;
  int sinal_ = -1;
  std::vector<int> teclado_;
  // The clock: what was set, and when (host time), so that it runs on.
  std::optional<std::chrono::system_clock::time_point> relogioDefinido_;
  std::chrono::steady_clock::time_point definidoEm_{};
};

}  // namespace vornsim
