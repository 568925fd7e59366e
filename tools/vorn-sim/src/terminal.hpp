#pragma once
// One simulated terminal: its tables, its record buffer, and its answer to a
// well-formed frame. No I/O here.
//
// The record buffer is a list with two positions in it, the collection
// pointer and the saved pointer, each kept as an iterator and its index: a
// read, a removal at the pointer, a save, a restore and an appended record
// cost the same however many records are held.

#include <chrono>
#include <cstdint>
#include <list>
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
  // The pointers are iterators into the terminal's own list.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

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
  void append(Registro r);

  std::list<Registro> registros_;
  // A position is end() when it is past the last record; an appended record
  // then becomes the one it points to.
  std::list<Registro>::iterator pointer_ = registros_.end(), savedPointer_ = registros_.end();
  std::size_t pointerIndex_ = 0, savedIndex_ = 0;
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
