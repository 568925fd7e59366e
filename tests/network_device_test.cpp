// Network lines: the Telnet / COM-PORT-OPTION codec, the device against a
// scripted server on a loopback socket, and the whole command set through a
// real device server (ser2net) in front of a simulated line.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>
#include <vornsim/simulator.hpp>

#include "platform/device_url.hpp"
#include "platform/network_serial_device.hpp"
#include "platform/rfc2217.hpp"
#include "support/hex.hpp"

extern char** environ;

namespace vorn {
namespace {

using namespace std::chrono;
using teste::hex;
using teste::paraHex;
namespace r = platform::rfc2217;

// --- The codec ------------------------------------------------------------------

TEST(Rfc2217Codec, CommandsAsBytes) {
  struct Caso {
    const char* nome;
    std::string bytes;
    const char* esperado;
  };
  const Caso casos[] = {
      {"data stuffed", r::escape(hex("FE FF 01 FF FF F0")), "FE FF FF 01 FF FF FF FF F0"},
      {"WILL COM-PORT", r::negotiation(r::telnet::WILL, r::telnet::ComPort), "FF FB 2C"},
      {"DO BINARY", r::negotiation(r::telnet::DO, r::telnet::Binary), "FF FD 00"},
      {"baud 9600", r::setBaudRate(9600), "FF FA 2C 01 00 00 25 80 FF F0"},
      {"baud 115200", r::setBaudRate(115200), "FF FA 2C 01 00 01 C2 00 FF F0"},
      {"baud with an FF byte stuffed", r::setBaudRate(0x0000FF00), "FF FA 2C 01 00 00 FF FF 00 FF F0"},
      {"data size 7", r::setDataSize(7), "FF FA 2C 02 07 FF F0"},
      {"parity none", *r::setParity('N'), "FF FA 2C 03 01 FF F0"},
      {"parity odd", *r::setParity('O'), "FF FA 2C 03 02 FF F0"},
      {"parity even", *r::setParity('E'), "FF FA 2C 03 03 FF F0"},
      {"parity mark", *r::setParity('M'), "FF FA 2C 03 04 FF F0"},
      {"parity space", *r::setParity('S'), "FF FA 2C 03 05 FF F0"},
      {"stop 1", *r::setStopSize(10), "FF FA 2C 04 01 FF F0"},
      {"stop 2", *r::setStopSize(20), "FF FA 2C 04 02 FF F0"},
      {"stop 1.5", *r::setStopSize(15), "FF FA 2C 04 03 FF F0"},
      {"DTR on", r::setControl(r::DtrOn), "FF FA 2C 05 08 FF F0"},
      {"DTR off", r::setControl(r::DtrOff), "FF FA 2C 05 09 FF F0"},
      {"RTS on", r::setControl(r::RtsOn), "FF FA 2C 05 0B FF F0"},
      {"RTS off", r::setControl(r::RtsOff), "FF FA 2C 05 0C FF F0"},
      {"purge receive", r::purgeData(r::PurgeReceive), "FF FA 2C 0C 01 FF F0"},
  };
  for (const auto& c : casos) EXPECT_EQ(paraHex(c.bytes), c.esperado) << c.nome;
  EXPECT_FALSE(r::setParity('X'));
  EXPECT_FALSE(r::setStopSize(30));
}

std::string descreve(const std::vector<r::Event>& eventos) {
  std::string s;
  for (const auto& e : eventos) {
    if (!s.empty()) s += " | ";
    if (e.kind == r::Event::Kind::Negotiation) s += "neg " + paraHex(std::string{char(e.verb), char(e.option)});
    else s += "sub " + paraHex(std::string(1, char(e.option)) + e.payload);
  }
  return s;
}

TEST(Rfc2217Codec, DecoderSplitsDataFromCommandsWhereverTheyAreCut) {
  struct Caso {
    const char* nome;
    const char* entrada;
    const char* dados;
    const char* eventos;
  };
  const Caso casos[] = {
      {"plain data", "FE 01 00 F0", "FE 01 00 F0", ""},
      {"stuffed FF", "01 FF FF 02 FF FF", "01 FF 02 FF", ""},
      {"negotiations among data", "01 FF FD 2C 02 FF FB 00 03", "01 02 03", "neg FD 2C | neg FB 00"},
      {"baud answer", "FF FA 2C 65 00 00 25 80 FF F0", "", "sub 2C 65 00 00 25 80"},
      {"stuffed FF inside a subnegotiation", "FF FA 2C 65 00 00 FF FF 00 FF F0 AA", "AA", "sub 2C 65 00 00 FF 00"},
      {"line state notification", "FF FA 2C 6A 60 FF F0", "", "sub 2C 6A 60"},
      {"NOP and GA carry nothing", "01 FF F1 02 FF F9 03", "01 02 03", ""},
      {"subnegotiation without IAC SE", "FF FA 2C 6B 10 FF FD 03 05", "05", "sub 2C 6B 10 | neg FD 03"},
  };
  for (const auto& c : casos) {
    for (bool porByte : {false, true}) {
      r::Decoder d;
      std::string dados;
      std::vector<r::Event> eventos;
      std::string entrada = hex(c.entrada);
      if (porByte)
        for (char b : entrada) d.feed(std::string_view(&b, 1), dados, eventos);
      else
        d.feed(entrada, dados, eventos);
      EXPECT_EQ(paraHex(dados), c.dados) << c.nome << (porByte ? " (byte by byte)" : "");
      EXPECT_EQ(descreve(eventos), c.eventos) << c.nome << (porByte ? " (byte by byte)" : "");
    }
  }
  // An overlong subnegotiation is dropped whole; the data after it survives.
  r::Decoder d;
  std::string dados;
  std::vector<r::Event> eventos;
  d.feed(hex("FF FA 2C 65") + std::string(200, 'x') + hex("FF F0 42"), dados, eventos);
  EXPECT_TRUE(eventos.empty());
  EXPECT_EQ(dados, "B");
}

TEST(DeviceUrl, NetworkPaths) {
  struct Caso {
    const char* caminho;
    bool valido;
    platform::DeviceUrl::Scheme esquema;
    const char* host;
    const char* porta;
  };
  using S = platform::DeviceUrl::Scheme;
  const Caso casos[] = {
      {"tcp://127.0.0.1:4001", true, S::Tcp, "127.0.0.1", "4001"},
      {"socket://server.local:23", true, S::Tcp, "server.local", "23"},
      {"rfc2217://10.0.0.5:2217", true, S::Rfc2217, "10.0.0.5", "2217"},
      {"rfc2217://[::1]:7000", true, S::Rfc2217, "::1", "7000"},
      {"tcp://host", false, S::Tcp, "", ""},
      {"tcp://:4001", false, S::Tcp, "", ""},
      {"tcp://host:0", false, S::Tcp, "", ""},
      {"tcp://host:65536", false, S::Tcp, "", ""},
      {"tcp://host:40x", false, S::Tcp, "", ""},
      {"tcp://::1:7000", false, S::Tcp, "", ""},
      {"tcp://host:4001/path", false, S::Tcp, "", ""},
      {"/dev/ttyUSB0", false, S::Tcp, "", ""},
  };
  for (const auto& c : casos) {
    auto u = platform::parseDeviceUrl(c.caminho);
    ASSERT_EQ(u.has_value(), c.valido) << c.caminho;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.esquema) << c.caminho;
    EXPECT_EQ(u->host, c.host) << c.caminho;
    EXPECT_EQ(u->port, c.porta) << c.caminho;
  }
  EXPECT_TRUE(platform::isNetworkPath("tcp://host"));
  EXPECT_FALSE(platform::isNetworkPath("/dev/ttyS0"));
}

// --- A scripted RFC 2217 server ---------------------------------------------------

// A listening socket on a free loopback port.
int escuta(int& porta) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int um = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) throw std::runtime_error("bind");
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  porta = ntohs(a.sin_port);
  return s;
}

class ServidorRoteirizado {
 public:
  struct Roteiro {
    bool aceitaComPort = true;
    bool respondeControle = true;
    int recusa = -1;             // a COM-PORT command answered with another value
    bool recusaControle = false;  // SET-CONTROL answered with another value
    int fechaNoQuadro = 0;        // the first N connections close on receiving data
    // The answer to the data of a whole frame (sent stuffed).
    std::function<std::string(const std::string&)> resposta;
  };

  explicit ServidorRoteirizado(Roteiro roteiro) : roteiro_(std::move(roteiro)) {
    escuta_ = escuta(porta_);
    if (::pipe(parada_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { executa(); });
  }
  ~ServidorRoteirizado() {
    char c = 0;
    (void)!::write(parada_[1], &c, 1);
    thread_.join();
    for (int fd : {escuta_, parada_[0], parada_[1]}) ::close(fd);
  }
  std::string url(const char* esquema = "rfc2217") const {
    return std::string(esquema) + "://127.0.0.1:" + std::to_string(porta_);
  }
  // The COM-PORT commands received, "CODE VALUE" in hex.
  std::vector<std::string> comandos() {
    std::lock_guard l(m_);
    return comandos_;
  }
  std::string dados() {
    std::lock_guard l(m_);
    return dados_;
  }
  std::string bruto() {
    std::lock_guard l(m_);
    return bruto_;
  }
  int conexoes() const { return conexoes_; }
  // Sends data (stuffed) to the client now.
  void envia(const std::string& bytes) {
    std::lock_guard l(m_);
    pendente_ += r::escape(bytes);
  }

 private:
  void executa() {
    for (;;) {
      pollfd p[2] = {{escuta_, POLLIN, 0}, {parada_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      int c = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conexoes_ += 1;
      bool parar = atende(c, conexoes_ <= roteiro_.fechaNoQuadro);
      ::close(c);
      if (parar) return;
    }
  }

  void escreve(int c, const std::string& b) { (void)!::send(c, b.data(), b.size(), MSG_NOSIGNAL); }

  // Serves one connection; true when asked to stop.
  bool atende(int c, bool fechaNoQuadro) {
    r::Decoder d;
    std::string quadro;
    for (;;) {
      {
        std::lock_guard l(m_);
        if (!pendente_.empty()) escreve(c, std::exchange(pendente_, {}));
      }
      pollfd p[2] = {{c, POLLIN, 0}, {parada_[0], POLLIN, 0}};
      ::poll(p, 2, 10);
      if (p[1].revents) return true;
      if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      std::string dados;
      std::vector<r::Event> eventos;
      d.feed(std::string_view(buf, static_cast<std::size_t>(n)), dados, eventos);
      {
        std::lock_guard l(m_);
        bruto_.append(buf, static_cast<std::size_t>(n));
        dados_ += dados;
      }
      for (const auto& e : eventos) {
        using namespace r::telnet;
        if (e.kind == r::Event::Kind::Negotiation) {
          if (e.verb == WILL) escreve(c, r::negotiation(e.option == ComPort && !roteiro_.aceitaComPort ? DONT : DO, e.option));
          if (e.verb == DO) escreve(c, r::negotiation(WILL, e.option));
          continue;
        }
        if (e.option != ComPort || e.payload.empty()) continue;
        auto codigo = static_cast<uint8_t>(e.payload[0]);
        std::string valor = e.payload.substr(1);
        {
          std::lock_guard l(m_);
          comandos_.push_back(paraHex(e.payload));
        }
        if (codigo == r::SetControl && !roteiro_.respondeControle) continue;
        if (codigo == roteiro_.recusa || (codigo == r::SetControl && roteiro_.recusaControle))
          valor.back() = static_cast<char>(valor.back() + 1);
        escreve(c, r::command(static_cast<uint8_t>(codigo + r::ServerOffset), valor));
      }
      quadro += dados;
      // A whole frame: start, address, function, length, payload, checksum, end.
      while (quadro.size() >= 4 && quadro.size() >= static_cast<unsigned char>(quadro[3]) + 6u) {
        std::size_t tamanho = static_cast<unsigned char>(quadro[3]) + 6u;
        std::string q = quadro.substr(0, tamanho);
        quadro.erase(0, tamanho);
        if (fechaNoQuadro) return false;
        if (roteiro_.resposta) escreve(c, r::escape(roteiro_.resposta(q)));
      }
    }
  }

  Roteiro roteiro_;
  int escuta_ = -1, porta_ = 0;
  int parada_[2] = {-1, -1};
  std::mutex m_;
  std::vector<std::string> comandos_;
  std::string dados_, bruto_, pendente_;
  std::atomic<int> conexoes_{0};
  std::thread thread_;
};

std::string statusDe(const std::string& q) {
  return teste::resposta(static_cast<unsigned char>(q[1]) / 16 * 10 + static_cast<unsigned char>(q[1]) % 16, 0,
                         hex("01 23"));
}

using Roteiro = ServidorRoteirizado::Roteiro;
Roteiro roteiro(const std::function<void(Roteiro&)>& muda) {
  Roteiro r;
  muda(r);
  return r;
}

ExchangeOptions opcoes(std::optional<int32_t> tentativas, int32_t timeoutMs) {
  ExchangeOptions o;
  o.attempts = tentativas;
  o.replyTimeoutMs = timeoutMs;
  return o;
}

TEST(Rfc2217Device, NegotiatesEachLineSetting) {
  struct Caso {
    int32_t baud;
    const char* paridade;
    int32_t dados;
    const char* parada;
    const char* comandos;
  };
  const Caso casos[] = {
      {9600, "N", 8, "1", "01 00 00 25 80, 02 08, 03 01, 04 01"},
      {19200, "M", 7, "2", "01 00 00 4B 00, 02 07, 03 04, 04 02"},
      {2400, "S", 5, "1.5", "01 00 00 09 60, 02 05, 03 05, 04 03"},
      {115200, "E", 6, "1", "01 00 01 C2 00, 02 06, 03 03, 04 01"},
      {1200, "O", 8, "2", "01 00 00 04 B0, 02 08, 03 02, 04 02"},
  };
  for (const auto& c : casos) {
    ServidorRoteirizado s(Roteiro{});
    cVornDll v;
    ASSERT_TRUE(v.InitComPort(s.url(), c.baud, c.paridade, c.dados, c.parada)) << v.lastOpenError().message;
    std::string vistos;
    for (const auto& x : s.comandos()) vistos += (vistos.empty() ? "" : ", ") + x;
    EXPECT_EQ(vistos, c.comandos) << c.baud << c.paridade;
  }
}

TEST(Rfc2217Device, RefusalsAreErrors) {
  struct Caso {
    const char* nome;
    ServidorRoteirizado::Roteiro roteiro;
    int32_t numero;
  };
  std::vector<Caso> casos = {
      {"no COM-PORT-OPTION", roteiro([](Roteiro& r) { r.aceitaComPort = false; }), errc::OpenFailed},
      {"baud rate", roteiro([](Roteiro& x) { x.recusa = r::SetBaudRate; }), errc::InvalidSettings},
      {"data size", roteiro([](Roteiro& x) { x.recusa = r::SetDataSize; }), errc::InvalidSettings},
      {"parity", roteiro([](Roteiro& x) { x.recusa = r::SetParity; }), errc::InvalidSettings},
      {"stop size", roteiro([](Roteiro& x) { x.recusa = r::SetStopSize; }), errc::InvalidSettings},
  };
  for (auto& c : casos) {
    ServidorRoteirizado s(c.roteiro);
    cVornDll v;
    EXPECT_FALSE(v.InitComPort(s.url(), 9600, "N", 8, "1")) << c.nome;
    EXPECT_EQ(v.lastOpenError().number, c.numero) << c.nome << ": " << v.lastOpenError().message;
    EXPECT_FALSE(v.PortOpen()) << c.nome;
  }
  ServidorRoteirizado s(roteiro([](Roteiro& r) { r.recusaControle = true; }));
  cVornDll v;
  ASSERT_TRUE(v.InitComPort(s.url(), 9600, "N", 8, "1"));
  v.setTipoComunicacao(1);
  try {
    v.baSolicitaStatus(1);
    ADD_FAILURE() << "a refused DTR switch must raise";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::LineControlFailed);
  }
}

TEST(Rfc2217Device, TypeOneLineSwitchesDtrAroundTheFrame) {
  for (bool responde : {true, false}) {
    ServidorRoteirizado s(roteiro([&](Roteiro& r) {
      r.respondeControle = responde;
      r.resposta = statusDe;
    }));
    cVornDll v;
    ASSERT_TRUE(v.InitComPort(s.url(), 9600, "N", 8, "1"));
    v.setTipoComunicacao(1);
    for (int vez = 0; vez < 2; ++vez) {
      v.baSolicitaStatus(1);
      ASSERT_EQ(v.chegaramDadosRelogio(1), OK) << "server answers SET-CONTROL: " << responde;
      EXPECT_EQ(v.getDadosRelogio(1), "0123");
    }
    // DTR on before each frame and off after it, in the order the server saw
    // (its thread may still be reading the last switch).
    auto on = paraHex(r::setControl(r::DtrOn)), off = paraHex(r::setControl(r::DtrOff));
    auto frame = paraHex(hex("FE 01 1F 00 1E F0"));
    auto emOrdem = [&] {
      auto bruto = paraHex(s.bruto());
      std::size_t p = 0;
      for (int vez = 0; vez < 2; ++vez)
        for (const auto& parte : {on, frame, off}) {
          p = bruto.find(parte, p);
          if (p == std::string::npos) return false;
        }
      return true;
    };
    const auto limite = steady_clock::now() + seconds(10);
    while (!emOrdem() && steady_clock::now() < limite) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(emOrdem()) << paraHex(s.bruto());
  }
}

TEST(Rfc2217Device, RtsAndPurgeAndStuffingBothWays) {
  ServidorRoteirizado s(Roteiro{});
  auto d = makeSystemSerialDevice();
  std::string recebido;
  d->onReceive([&](std::string_view b) { recebido += b; });
  d->open(s.url(), "9600,N,8,1");
  d->setModemLine(ModemLine::RTS, true);
  d->setModemLine(ModemLine::RTS, false);
  d->discardInput();
  d->write(hex("FE FF 01 FF"));
  d->drain();
  s.envia(hex("FF 02 FF FF"));
  const auto limite = steady_clock::now() + seconds(10);
  while (recebido.size() < 4 && steady_clock::now() < limite) EventLoop::current().runFor(milliseconds(10));
  EXPECT_EQ(paraHex(recebido), "FF 02 FF FF");
  while (s.dados().size() < 4 && steady_clock::now() < limite) std::this_thread::yield();
  EXPECT_EQ(paraHex(s.dados()), "FE FF 01 FF");
  EXPECT_NE(paraHex(s.bruto()).find("FE FF FF 01 FF FF"), std::string::npos) << "stuffed on the wire";
  auto cmds = s.comandos();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "05 0B"), cmds.end()) << "RTS on";
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "05 0C"), cmds.end()) << "RTS off";
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "0C 01"), cmds.end()) << "purge of the server's receive buffer";
}

TEST(NetworkDevice, ADroppedConnectionIsALostLineAndInitComPortReconnects) {
  for (const char* esquema : {"rfc2217", "tcp"}) {
    ServidorRoteirizado s(roteiro([](Roteiro& r) {
      r.fechaNoQuadro = 1;
      r.resposta = statusDe;
    }));
    cVornDll v;
    ASSERT_TRUE(v.InitComPort(s.url(esquema), 9600, "N", 8, "1")) << esquema;
    v.setNextExchangeOptions(opcoes(std::nullopt, 5000));
    try {
      v.baSolicitaStatus(1);
      ADD_FAILURE() << esquema << ": a closed connection must raise";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.number(), errc::LineLost) << esquema;
    }
    EXPECT_EQ(v.lastExchange().end, ExchangeReport::End::LineLost) << esquema;
    EXPECT_LT(v.lastExchange().elapsed, milliseconds(4000)) << esquema << ": not a time-out";
    EXPECT_FALSE(v.PortOpen());
    ASSERT_TRUE(v.InitComPort(s.url(esquema), 9600, "N", 8, "1")) << esquema;
    v.baSolicitaStatus(1);
    EXPECT_EQ(v.chegaramDadosRelogio(1), OK) << esquema;
    EXPECT_EQ(s.conexoes(), 2);
  }
}

TEST(NetworkDevice, OpenErrors) {
  cVornDll v;
  int porta = 0;
  int fechado = escuta(porta);
  ::close(fechado);  // nobody listens there now
  struct Caso {
    std::string caminho;
    int32_t numero;
  };
  const Caso casos[] = {
      {"tcp://127.0.0.1:" + std::to_string(porta), errc::OpenFailed},
      {"rfc2217://127.0.0.1:" + std::to_string(porta), errc::OpenFailed},
      {"tcp://127.0.0.1", errc::InvalidPort},
      {"rfc2217://127.0.0.1:99999", errc::InvalidPort},
  };
  for (const auto& c : casos) {
    EXPECT_FALSE(v.InitComPort(c.caminho, 9600, "N", 8, "1")) << c.caminho;
    EXPECT_EQ(v.lastOpenError().number, c.numero) << c.caminho << ": " << v.lastOpenError().message;
  }
  ServidorRoteirizado s(Roteiro{});
  EXPECT_FALSE(v.InitComPort(s.url("tcp"), 9600, "X", 8, "1"));
  EXPECT_EQ(v.lastOpenError().number, errc::InvalidSettings);
}

TEST(NetworkDevice, ConnectingTimesOutWithoutHoldingTheThread) {
  // A listener that never accepts, its backlog filled: the kernel drops
  // further SYNs, so a connect neither succeeds nor fails.
  int porta = 0;
  int s = escuta(porta);
  ::listen(s, 0);
  std::vector<int> enchimento;
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    enchimento.push_back(c);
  }
  platform::NetworkTimeouts t;
  t.connect = milliseconds(300);
  auto d = platform::makeNetworkSerialDevice(t);
  bool rodou = false;  // work posted to the thread's loop runs during the wait
  EventLoop::current().post([&] { rodou = true; });
  const auto inicio = steady_clock::now();
  try {
    d->open("tcp://127.0.0.1:" + std::to_string(porta), "9600,N,8,1");
    ADD_FAILURE() << "the connection cannot have been made";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::OpenFailed) << e.what();
    EXPECT_NE(std::string(e.what()).find("within 300 ms"), std::string::npos) << e.what();
  }
  const auto passou = steady_clock::now() - inicio;
  EXPECT_GE(passou, milliseconds(250));
  EXPECT_LT(passou, milliseconds(5000));
  EXPECT_TRUE(rodou);
  EXPECT_FALSE(d->isOpen());
  for (int c : enchimento) ::close(c);
  ::close(s);
}

// --- vorn-sim --listen --------------------------------------------------------------

TEST(VornSimListen, ServesTheTerminalsOverTcp) {
  int saida[2];
  ASSERT_EQ(::pipe2(saida, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, saida[1], 1);
  std::vector<std::string> args = {VORN_SIM, "--clocks", "1,7", "--listen", "tcp:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VORN_SIM, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(saida[1]);
  std::string linha;
  char ch;
  while (::read(saida[0], &ch, 1) == 1 && ch != '\n') linha += ch;
  ::close(saida[0]);
  ASSERT_EQ(linha.rfind("tcp://127.0.0.1:", 0), 0u) << linha;
  {
    cVornDll c;
    ASSERT_TRUE(c.InitComPort(linha, 9600, "N", 8, "1")) << c.lastOpenError().message;
    for (int r : {1, 7}) {
      c.baSolicitaStatus(r);
      EXPECT_EQ(c.chegaramDadosRelogio(r), OK) << r;
      EXPECT_EQ(c.getFuncaoRelogio(r), MensagemStatus) << r;
    }
    c.ClosePort();
    // A second client after the first left.
    ASSERT_TRUE(c.InitComPort(linha, 9600, "N", 8, "1"));
    c.rtEnviaMsg(7, "OLA");
    EXPECT_EQ(c.getFuncaoRelogio(7), MensagemOK);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- Through ser2net ----------------------------------------------------------------

bool temSer2net() { return ::access("/usr/sbin/ser2net", X_OK) == 0 || ::access("/usr/bin/ser2net", X_OK) == 0; }

// ser2net in front of a simulated line: raw TCP or telnet with RFC 2217.
class ViaSer2net : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!temSer2net()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps installs it)";
    vornsim::Config cfg;
    for (int r = 0; r <= 32; ++r) cfg.clocks.insert(r);
    cfg.initialRecords = 3;
    sim = std::make_unique<vornsim::Simulator>(cfg);
    std::string pty = sim->openPty();
    sim->start();
    inicia(pty);
  }
  void inicia(const std::string& pty) {
    dir = std::filesystem::temp_directory_path() / ("vorn-ser2net-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    int s = escuta(porta);
    ::close(s);
    const bool telnet = std::string(GetParam()) == "rfc2217";
    std::ofstream(dir / "ser2net.yaml") << "%YAML 1.1\n---\n"
                                        << "connection: &line\n"
                                        << "  accepter: " << (telnet ? "telnet(rfc2217),tcp," : "tcp,")
                                        << "127.0.0.1," << porta << "\n"
                                        << "  connector: serialdev," << pty << ",9600n81,local\n"
                                        << "  options:\n    kickolduser: true\n";
    std::string cfgPath = (dir / "ser2net.yaml").string(), pidPath = (dir / "ser2net.pid").string();
    std::string bin = ::access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "/usr/bin/ser2net";
    std::vector<std::string> args = {bin, "-n", "-u", "-P", pidPath, "-c", cfgPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "ser2net.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it accepts a connection.
    const auto limite = steady_clock::now() + seconds(20);
    for (;;) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(porta));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(c);
      if (ok) break;
      ASSERT_LT(steady_clock::now(), limite) << "ser2net did not listen on port " << porta;
      std::this_thread::sleep_for(milliseconds(20));
    }
    url = std::string(GetParam()) + "://127.0.0.1:" + std::to_string(porta);
    if (!telnet) url = "tcp://127.0.0.1:" + std::to_string(porta);
    c = std::make_unique<cVornDll>();
    // ser2net lets go of the line from the probe connection asynchronously:
    // until then it turns a new one away.
    while (!abre()) ASSERT_LT(steady_clock::now(), limite) << c->lastOpenError().message;
  }
  bool abre() {
    if (!c->InitComPort(url, 9600, "N", 8, "1")) return false;
    c->setNextExchangeOptions(opcoes(1, 300));
    try {
      c->baSolicitaStatus(1);
    } catch (const DeviceError&) {
      return false;
    }
    return c->chegaramDadosRelogio(1) == OK;
  }
  void mata() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  void TearDown() override {
    c.reset();
    mata();
    sim.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::unique_ptr<vornsim::Simulator> sim;
  std::unique_ptr<cVornDll> c;
  std::filesystem::path dir;
  int porta = 0;
  pid_t pid = -1;
  std::string url;
};

struct Chamada {
  const char* nome;
  std::function<void(cVornDll&)> chama;
  int relogio;
  FuncaoRelogio funcao;
};

// Every command method once, with the answer the simulated terminal gives.
const std::vector<Chamada>& chamadas() {
  static const std::vector<Chamada> todas = {
      {"rtInsereCartao", [](cVornDll& c) { c.rtInsereCartao(1, "1234567890123456", "123456"); }, 1, MensagemOK},
      {"rtRetiraCartao", [](cVornDll& c) { c.rtRetiraCartao(1, "1234567890123456"); }, 1, MensagemOK},
      {"rtLimpaListaControle", [](cVornDll& c) { c.rtLimpaListaControle(5); }, 5, MensagemOK},
      {"rtAtualizaData", [](cVornDll& c) { c.rtAtualizaData(1, DataHora{std::string("2024-03-01 10:20:30")}); }, 1,
       MensagemOK},
      {"rtTipoAcionamento", [](cVornDll& c) { c.rtTipoAcionamento(1, CatracaDeEntrada); }, 1, MensagemOK},
      {"rtColetaMantendo", [](cVornDll& c) { c.rtColetaMantendo(10); }, 10, MensagemTemDados},
      {"rtColetaEliminando", [](cVornDll& c) { c.rtColetaEliminando(32); }, 32, MensagemTemDados},
      {"rtEnviaMsg", [](cVornDll& c) { c.rtEnviaMsg(1, "BOM DIA"); }, 1, MensagemOK},
      {"rtEnviaLiberacao",
       [](cVornDll& c) { c.rtEnviaLiberacao(1, LiberaAcesso, std::nullopt, std::nullopt, LiberaSaida); }, 1,
       MensagemOK},
      {"rtEnviaSinalSonoro", [](cVornDll& c) { c.rtEnviaSinalSonoro(2, Alarme); }, 2, MensagemOK},
      {"rtTipoViolacao", [](cVornDll& c) { c.rtTipoViolacao(0, SonoroInterno, SonoroInternoSirene); }, 0, MensagemOK},
      {"rtParametros",
       [](cVornDll& c) {
         c.rtParametros(3, ConsultaListaCartao, LiberaTodosCartoes, Habilitada, Desabilitada, ListaBloqueios, 16);
       },
       3, MensagemOK},
      {"rtLerTeclado", [](cVornDll& c) { c.rtLerTeclado(4, FinalizadorEnter, Senha, 6); }, 4, MensagemOK},
      {"baInsereCartao", [](cVornDll& c) { c.baInsereCartao(1, "1234567890123456", AcessoLivre, 2, 5); }, 1,
       MensagemOK},
      {"baRetiraCartao", [](cVornDll& c) { c.baRetiraCartao(3, "0000000000123456"); }, 3, MensagemOK},
      {"baLimpaProgramacao", [](cVornDll& c) { c.baLimpaProgramacao(2, Feriados); }, 2, MensagemOK},
      {"baAtualizaFeriados",
       [](cVornDll& c) {
         c.ResetaFeriados();
         c.IncluiFeriado(25, 12);
         c.baAtualizaFeriados(1);
       },
       1, MensagemOK},
      {"baAtualizaData", [](cVornDll& c) { c.baAtualizaData(1, DataHora{std::string("2024-03-01 10:20:30")}); }, 1,
       MensagemOK},
      {"baProgramaMsg", [](cVornDll& c) { c.baProgramaMsg(1, Funcao19, "ENTRADA"); }, 1, MensagemOK},
      {"baProgramaAcionamento", [](cVornDll& c) { c.baProgramaAcionamento(2, CatracaBidirecionalDepSensor, "0030"); },
       2, MensagemOK},
      {"baAlteraTurno", [](cVornDll& c) { c.baAlteraTurno(1, 3, 8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0); },
       1, MensagemOK},
      {"baProgramaSirene",
       [](cVornDll& c) {
         c.baProgramaSirene(1, 1, 12, 0, Externo, 10, Ligado, Ligado, Ligado, Ligado, Ligado, Desligado, Desligado);
       },
       1, MensagemOK},
      {"baSalvaPonteiroColeta", [](cVornDll& c) { c.baSalvaPonteiroColeta(1); }, 1, MensagemOK},
      {"baColetaMantendo", [](cVornDll& c) { c.baColetaMantendo(12); }, 12, MensagemTemDados},
      {"baRestauraPonteiroColeta", [](cVornDll& c) { c.baRestauraPonteiroColeta(1); }, 1, MensagemOK},
      {"baColetaEliminando", [](cVornDll& c) { c.baColetaEliminando(7); }, 7, MensagemTemDados},
      {"baLimpaBufferColeta", [](cVornDll& c) { c.baLimpaBufferColeta(31); }, 31, MensagemOK},
      {"baAlteraJornada", [](cVornDll& c) { c.baAlteraJornada(1, 2, 1, 1, 1, 1, 1, 2, 0); }, 1, MensagemOK},
      {"baInsereCodAlternativo", [](cVornDll& c) { c.baInsereCodAlternativo(1, "123456", "0000000000000001"); }, 1,
       MensagemOK},
      {"baRetiraCodAlternativo", [](cVornDll& c) { c.baRetiraCodAlternativo(7, "123456"); }, 7, MensagemOK},
      {"baIniciaBackUp", [](cVornDll& c) { c.baIniciaBackUp(1); }, 1, MensagemOK},
      {"baProgramaContadorAcesso", [](cVornDll& c) { c.baProgramaContadorAcesso(1, 0, 5); }, 1, MensagemOK},
      {"baProgramaAmostragem", [](cVornDll& c) { c.baProgramaAmostragem(0, 5); }, 0, MensagemOK},
      {"baProgramaHorarioVerao", [](cVornDll& c) { c.baProgramaHorarioVerao(1, 15, 10, 20, 2); }, 1, MensagemOK},
      {"baSolicitaStatus", [](cVornDll& c) { c.baSolicitaStatus(5); }, 5, MensagemStatus},
  };
  return todas;
}

TEST_P(ViaSer2net, EveryCommandOnAPlainAndATypeOneLine) {
  for (int tipo : {0, 1}) {
    c->setTipoComunicacao(tipo);
    const auto antes = sim->counters().frames;
    for (const auto& m : chamadas()) {
      m.chama(*c);
      ASSERT_EQ(c->chegaramDadosRelogio(m.relogio), OK) << m.nome << " on a line of type " << tipo;
      EXPECT_EQ(c->getFuncaoRelogio(m.relogio), m.funcao) << m.nome << " on a line of type " << tipo;
      EXPECT_EQ(c->lastExchange().attempts, 1) << m.nome << " on a line of type " << tipo;
      c->getDadosRelogio(m.relogio);
    }
    EXPECT_EQ(sim->counters().frames - antes, chamadas().size()) << "type " << tipo;
  }
  EXPECT_EQ(sim->state()["2"]["cards"].size(), 0u);
}

TEST_P(ViaSer2net, TheServerKilledMidCommandIsALostLine) {
  vornsim::Faults f;
  f.dropNext = 1;
  sim->setFaults(f);  // the terminal stays silent: the command is mid-way when killed
  const auto antes = sim->counters().frames;
  std::thread assassino([&] {
    const auto limite = steady_clock::now() + seconds(20);
    while (sim->counters().frames == antes && steady_clock::now() < limite) std::this_thread::sleep_for(milliseconds(2));
    mata();
  });
  c->setNextExchangeOptions(opcoes(1, 10000));
  try {
    c->baSolicitaStatus(1);
    ADD_FAILURE() << "a server killed mid-command must raise";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::LineLost) << e.what();
  }
  assassino.join();
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::LineLost);
  EXPECT_LT(c->lastExchange().elapsed, milliseconds(9000)) << "ended by the loss, not the time-out";
  EXPECT_FALSE(c->PortOpen());
  EXPECT_FALSE(c->InitComPort(url, 9600, "N", 8, "1")) << "nobody listens any more";
  EXPECT_EQ(c->lastOpenError().number, errc::OpenFailed);
}

INSTANTIATE_TEST_SUITE_P(Modos, ViaSer2net, ::testing::Values("tcp", "rfc2217"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace vorn
