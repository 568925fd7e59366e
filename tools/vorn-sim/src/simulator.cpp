// The line side of the simulator: frames in, replies out, misbehaving on
// request.

#include <vornsim/simulator.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "misbehaviour.hpp"
#include "terminal.hpp"

namespace vornsim {

using Clock = std::chrono::steady_clock;

struct Simulador::Impl {
  Configuracao cfg;
  std::map<int, Terminal> terminais;
  mutable std::mutex mutex;
  Contadores contadores;
  std::vector<Remocao> remocoes;
  std::mt19937 rng;
  Misbehaving misbehaving;

  int linha = -1;         // our end of the line
  int outraPonta = -1;    // the pty's other end, kept open so the line never reads as hung up
  int parada[2] = {-1, -1};
  std::thread thread;
  std::string recebido;
  Clock::time_point ultimoByte{};
  // The state file: written when something changed, at most once per
  // stateIntervalMs, and when the line's thread stops.
  std::atomic<bool> stateDirty{false};
  Clock::time_point stateWritten{};

  explicit Impl(Configuracao c) : cfg(std::move(c)), rng(cfg.falhas.semente) {
    for (int r : cfg.relogios) terminais.try_emplace(r, r).first->second.preenche(cfg.registrosIniciais);
  }

  bool sorteia(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  static std::string quadro(int endereco, int funcao, const std::string& payload) {
    std::string corpo;
    corpo += static_cast<char>(endereco / 10 * 16 + endereco % 10);
    corpo += static_cast<char>(funcao);
    corpo += static_cast<char>(payload.size());
    corpo += payload;
    unsigned char x = 0;
    for (char c : corpo) x ^= static_cast<unsigned char>(c);
    return std::string(1, '\xFE') + corpo + static_cast<char>(x & 0x7F) + '\xF0';
  }

  void escreve(const std::string& bytes) {
    std::size_t feito = 0;
    while (feito < bytes.size() && linha >= 0) {
      std::size_t pedaco = cfg.ritmado ? std::min<std::size_t>(16, bytes.size() - feito) : bytes.size() - feito;
      ssize_t n = ::write(linha, bytes.data() + feito, pedaco);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{linha, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return;
      }
      feito += static_cast<std::size_t>(n);
      if (cfg.ritmado) std::this_thread::sleep_for(std::chrono::microseconds(n * 10'000'000LL / cfg.baud));
    }
  }

  // Waits `ms`, or less if asked to stop: false then, and the reply is
  // abandoned. The stop byte stays in the pipe for the main loop to read.
  bool pausa(int ms) {
    if (ms <= 0) return true;
    if (parada[0] < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return true;
    }
    const auto ate = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto falta = std::chrono::ceil<std::chrono::milliseconds>(ate - Clock::now()).count();
      if (falta <= 0) return true;
      pollfd p{parada[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(falta, 60'000)));
      if (r > 0) return false;
      if (r < 0 && errno != EINTR) return true;
    }
  }

  // Sends one reply, with whatever fault the dice choose.
  void responde(int endereco, const Resposta& r, const std::string& pedido) {
    std::string q = quadro(endereco, r.funcao, r.payload);
    if (respondeMal(endereco, r, pedido, q)) return;
    bool intacta = true, comLixo = false;
    std::vector<std::pair<int, std::string>> pedacos;
    {
      std::lock_guard l(mutex);
      auto& f = cfg.falhas;
      if (f.descartaProximas > 0 || sorteia(f.descarta)) {
        if (f.descartaProximas > 0) --f.descartaProximas;
        contadores.descartadas++;
        intacta = false;
        q.clear();
      } else if (sorteia(f.outroEndereco)) {
        contadores.deOutroEndereco++;
        intacta = false;
        q = quadro((endereco + 1) % 33, r.funcao, r.payload);
      } else if (sorteia(f.paraNoMeio)) {
        contadores.cortadas++;
        intacta = false;
        q.resize(1 + std::uniform_int_distribution<std::size_t>(0, q.size() - 2)(rng));
      } else if (sorteia(f.corrompe)) {
        contadores.corrompidas++;
        intacta = false;
        auto i = std::uniform_int_distribution<std::size_t>(0, q.size() - 1)(rng);
        int bit = std::uniform_int_distribution<int>(0, 7)(rng);
        q[i] = static_cast<char>(q[i] ^ (1 << bit));
        // The checksum keeps 7 bits: the top bit of a byte it covers goes unseen.
        if (bit == 7 && i >= 1 && i + 2 < q.size()) contadores.pastChecksum++;
      }
      if (!q.empty() && sorteia(f.lixo)) {
        contadores.comLixo++;
        comLixo = true;
        std::string lixo;
        int n = std::uniform_int_distribution<int>(1, 8)(rng);
        for (int i = 0; i < n; ++i) lixo += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        q = lixo + q;
      }
      if (!q.empty() && q.size() > 2 && sorteia(f.divide)) {
        contadores.divididas++;
        int partes = std::uniform_int_distribution<int>(2, 4)(rng);
        std::size_t inicio = 0;
        for (int i = 0; i < partes && inicio < q.size(); ++i) {
          std::size_t fim = i == partes - 1 ? q.size() : std::uniform_int_distribution<std::size_t>(inicio + 1, q.size())(rng);
          pedacos.emplace_back(i == 0 ? 0 : std::uniform_int_distribution<int>(5, 30)(rng), q.substr(inicio, fim - inicio));
          inicio = fim;
        }
      } else if (!q.empty()) {
        pedacos.emplace_back(0, q);
      }
      if (intacta) contadores.respostas++;
      if (r.removeuRegistro) remocoes.push_back({endereco, r.digitosRemovidos, intacta, comLixo});
    }
    if (!pausa(cfg.atrasoRespostaMs)) return;
    for (auto& [atraso, bytes] : pedacos) {
      if (!pausa(atraso)) return;
      escreve(bytes);
    }
  }

  // A misbehaviour on purpose, when one is due: true if it took the reply.
  bool respondeMal(int endereco, const Resposta& r, const std::string& pedido, const std::string& q) {
    std::optional<Delivery> d;
    {
      std::lock_guard l(mutex);
      d = misbehaving.plan(cfg.falhas, endereco, pedido, q);
      if (!d) return false;
      if (d->hostCanTake) contadores.respostas++;
      if (r.removeuRegistro) remocoes.push_back({endereco, r.digitosRemovidos, d->hostCanTake, false});
    }
    if (!pausa(cfg.atrasoRespostaMs)) return true;
    bool whole = linha >= 0 && deliver(d->pieces, linha, parada[0]);
    if (d->hangUp) fechaLinha();
    std::lock_guard l(mutex);
    if (whole || d->hangUp) Misbehaving::count(contadores, d->kind);
    return true;
  }

  // Written beside the file and renamed over it, so that a reader never
  // sees half a state. False if either step failed.
  bool gravaEstado() {
    if (cfg.arquivoEstado.empty()) return true;
    nlohmann::json j = estado();
    std::string temporario = cfg.arquivoEstado + ".tmp";
    {
      std::ofstream f(temporario);
      if (!f) return false;
      f << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      f.flush();
      if (!f) return false;
    }
    return std::rename(temporario.c_str(), cfg.arquivoEstado.c_str()) == 0;
  }

  nlohmann::json estado() const {
    std::lock_guard l(mutex);
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [e, t] : terminais) j[std::to_string(e)] = t.json();
    return j;
  }

  static int enderecoBcd(unsigned char b) {
    if (b / 16 > 9 || b % 16 > 9) return -1;
    return b / 16 * 10 + b % 16;
  }

  // Cuts complete frames from what was received and answers each.
  void processa() {
    for (;;) {
      auto inicio = recebido.find('\xFE');
      if (inicio == std::string::npos) {
        recebido.clear();
        return;
      }
      recebido.erase(0, inicio);
      if (recebido.size() < 4) return;
      std::size_t total = 6 + static_cast<unsigned char>(recebido[3]);
      if (recebido.size() < total) {
        // A frame shorter than its length byte: a real terminal gives up on
        // it after a pause and looks for the next start byte.
        if (Clock::now() - ultimoByte > std::chrono::milliseconds(40)) {
          recebido.erase(0, 1);
          std::lock_guard l(mutex);
          contadores.ignorados++;
          continue;
        }
        return;
      }
      std::string q = recebido.substr(0, total);
      unsigned char x = 0;
      for (std::size_t i = 1; i < total - 2; ++i) x ^= static_cast<unsigned char>(q[i]);
      int endereco = enderecoBcd(static_cast<unsigned char>(q[1]));
      bool valido = static_cast<unsigned char>(q[total - 1]) == 0xF0 &&
                    static_cast<unsigned char>(q[total - 2]) == (x & 0x7F);
      if (!valido) {
        recebido.erase(0, 1);  // resynchronise on the next start byte
        std::lock_guard l(mutex);
        contadores.ignorados++;
        continue;
      }
      recebido.erase(0, total);
      // On a real line the frame took its wire time to arrive; a
      // pseudo-terminal delivers it at once.
      if (cfg.ritmado) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(total) * 10'000'000LL / cfg.baud));
      Resposta r{};
      bool servido = false;
      {
        std::lock_guard l(mutex);
        auto it = terminais.find(endereco);
        if (it != terminais.end()) {
          servido = true;
          contadores.quadros++;
          r = it->second.trata({endereco, static_cast<unsigned char>(q[2]), q.substr(4, total - 6)});
        } else {
          contadores.ignorados++;
        }
      }
      if (servido) {
        // A status request changes nothing a dump shows but the clock.
        if (static_cast<unsigned char>(q[2]) != 0x1F) stateDirty = true;
        responde(endereco, r, q);
      }
    }
  }

  // Writes the state if it changed and the interval has passed (or `now`).
  void gravaSeMudou(bool now) {
    if (!stateDirty || cfg.arquivoEstado.empty()) return;
    if (!now && Clock::now() - stateWritten < std::chrono::milliseconds(cfg.stateIntervalMs)) return;
    stateDirty = false;
    stateWritten = Clock::now();
    gravaEstado();
  }

  // How long the loop may sleep: until a partial frame's pause ends, or the
  // next state write is due.
  int esperaMs() const {
    int ms = recebido.empty() ? -1 : 10;
    if (stateDirty && !cfg.arquivoEstado.empty()) {
      auto falta = std::chrono::ceil<std::chrono::milliseconds>(
                       stateWritten + std::chrono::milliseconds(cfg.stateIntervalMs) - Clock::now())
                       .count();
      int f = static_cast<int>(std::clamp<long long>(falta, 0, 60'000));
      ms = ms < 0 ? f : std::min(ms, f);
    }
    return ms;
  }

  void executa() {
    struct FinalWrite {
      Impl& i;
      ~FinalWrite() { i.gravaSeMudou(true); }
    } finalWrite{*this};
    for (;;) {
      gravaSeMudou(false);
      pollfd p[2] = {{linha, POLLIN, 0}, {parada[0], POLLIN, 0}};
      int r = ::poll(p, 2, esperaMs());
      if (r < 0 && errno == EINTR) continue;
      if (p[1].revents & POLLIN) {
        char c = 0;
        (void)!::read(parada[0], &c, 1);
        if (c == 1) {
          fechaLinha();
          continue;
        }
        return;
      }
      if (linha < 0) continue;
      if (p[0].revents & POLLIN) {
        char bloco[1024];
        ssize_t n = ::read(linha, bloco, sizeof bloco);
        if (n > 0) {
          recebido.append(bloco, static_cast<std::size_t>(n));
          ultimoByte = Clock::now();
        }
      } else if (p[0].revents & (POLLHUP | POLLERR)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      processa();
    }
  }

  void fechaLinha() {
    if (outraPonta >= 0) ::close(outraPonta);
    if (linha >= 0) ::close(linha);
    linha = outraPonta = -1;
  }
};

Simulador::Simulador(Configuracao c) : impl_(std::make_unique<Impl>(std::move(c))) {
  impl_->stateWritten = Clock::now();
  if (!impl_->gravaEstado())
    throw std::invalid_argument("--state: cannot write " + impl_->cfg.arquivoEstado + ": " + std::strerror(errno));
}

Simulador::~Simulador() {
  parar();
  impl_->fechaLinha();
  for (int& fd : impl_->parada)
    if (fd >= 0) ::close(fd);
}

std::string Simulador::abrePty() {
  char nome[256];
  int mestre, escravo;
  if (::openpty(&mestre, &escravo, nome, nullptr, nullptr) != 0) throw std::runtime_error("cannot open a pseudo-terminal");
  termios t{};
  ::tcgetattr(escravo, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(escravo, TCSANOW, &t);
  ::fcntl(mestre, F_SETFL, ::fcntl(mestre, F_GETFL) | O_NONBLOCK);
  impl_->linha = mestre;
  impl_->outraPonta = escravo;
  return nome;
}

void Simulador::abreDispositivo(const std::string& caminho, int baud) {
  int fd = ::open(caminho.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + caminho + ": " + std::strerror(errno));
  // A regular file or a pipe never blocks a read: the line loop would spin.
  if (!::isatty(fd)) {
    ::close(fd);
    throw std::invalid_argument("--device: " + caminho + " is not a terminal (a serial port or a pseudo-terminal)");
  }
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  speed_t v = baud == 19200 ? B19200 : baud == 38400 ? B38400 : baud == 57600 ? B57600 : baud == 115200 ? B115200
              : baud == 4800 ? B4800 : baud == 2400 ? B2400 : baud == 1200 ? B1200 : B9600;
  ::cfsetspeed(&t, v);
  ::tcsetattr(fd, TCSANOW, &t);
  impl_->linha = fd;
  impl_->cfg.baud = baud;
}

void Simulador::iniciar() {
  if (impl_->thread.joinable()) return;
  if (::pipe(impl_->parada) != 0) throw std::runtime_error("pipe failed");
  impl_->thread = std::thread([this] { impl_->executa(); });
}

void Simulador::parar() {
  if (!impl_->thread.joinable()) return;
  char c = 0;
  (void)!::write(impl_->parada[1], &c, 1);
  impl_->thread.join();
}

void Simulador::desligar() {
  if (impl_->thread.joinable()) {
    char c = 1;
    (void)!::write(impl_->parada[1], &c, 1);
  } else {
    impl_->fechaLinha();
  }
}

nlohmann::json Simulador::estado() const { return impl_->estado(); }

void Simulador::defineFalhas(const Falhas& f) {
  std::lock_guard l(impl_->mutex);
  bool novaSemente = f.semente != impl_->cfg.falhas.semente;
  impl_->cfg.falhas = f;
  if (novaSemente) impl_->rng.seed(f.semente);
}

Contadores Simulador::contadores() const {
  std::lock_guard l(impl_->mutex);
  return impl_->contadores;
}

std::vector<Remocao> Simulador::remocoes() const {
  std::lock_guard l(impl_->mutex);
  return impl_->remocoes;
}

bool Simulador::senhaConfere(int relogio, const std::string& cartao, const std::string& senha) const {
  std::lock_guard l(impl_->mutex);
  auto it = impl_->terminais.find(relogio);
  return it != impl_->terminais.end() && it->second.senhaConfere(cartao, senha);
}

std::optional<std::string> Simulador::atributosCartao(int relogio, const std::string& cartao) const {
  std::lock_guard l(impl_->mutex);
  auto it = impl_->terminais.find(relogio);
  if (it == impl_->terminais.end()) return std::nullopt;
  return it->second.atributos(cartao);
}

void Simulador::acrescentaRegistro(int relogio, const std::string& cartao, int direcao) {
  {
    std::lock_guard l(impl_->mutex);
    auto it = impl_->terminais.find(relogio);
    if (it != impl_->terminais.end()) it->second.acrescentaRegistro(cartao, direcao);
  }
  // Written by the line's thread when it runs, at once otherwise.
  impl_->stateDirty = true;
  if (!impl_->thread.joinable()) impl_->gravaSeMudou(true);
}

namespace {

// One address, 0 to 32, written in decimal digits only.
int endereco(std::string_view texto, const std::string& parte) {
  int v = -1;
  auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), v);
  if (texto.empty() || erro != std::errc{} || fim != texto.data() + texto.size() || v > 32 || v < 0 ||
      !std::isdigit(static_cast<unsigned char>(texto[0])))
    throw std::invalid_argument("\"" + parte + "\" is not an address: addresses are 0 to 32, as 5, 1,2 or 1-4");
  return v;
}

}  // namespace

std::set<int> analisaRelogios(const std::string& texto) {
  std::set<int> r;
  std::string_view resto = texto;
  if (resto.empty()) throw std::invalid_argument("no address given: addresses are 0 to 32, as 5, 1,2 or 1-4");
  for (;;) {
    auto virgula = resto.find(',');
    std::string_view parte = resto.substr(0, virgula);
    std::string nome(parte);
    if (parte.empty()) throw std::invalid_argument("empty address in \"" + texto + "\"");
    auto traco = parte.find('-');
    int a = endereco(parte.substr(0, traco), nome);
    int b = traco == std::string_view::npos ? a : endereco(parte.substr(traco + 1), nome);
    if (a > b) throw std::invalid_argument("address range \"" + nome + "\" runs backwards");
    for (int e = a; e <= b; ++e) r.insert(e);
    if (virgula == std::string_view::npos) break;
    resto.remove_prefix(virgula + 1);
  }
  return r;
}

}  // namespace vornsim
