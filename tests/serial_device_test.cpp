// The POSIX serial device on a pseudo-terminal pair, and the line control of
// the component.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>

#include "platform/serial_settings.hpp"
#include "support/fake_device.hpp"

namespace vorn {
namespace {

using namespace std::chrono;

// A pseudo-terminal pair: the device opens `caminho`, the test plays the
// other end through `mestre`.
struct PtyPar {
  PtyPar() {
    char nome[256];
    if (::openpty(&mestre, &escravo, nome, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    caminho = nome;
  }
  ~PtyPar() {
    if (mestre >= 0) ::close(mestre);
    if (escravo >= 0) ::close(escravo);
  }
  void fechaMestre() {
    ::close(mestre);
    mestre = -1;
  }
  // Reads what the device wrote, waiting up to a generous deadline.
  std::string le(std::size_t quantos) {
    std::string s;
    auto limite = steady_clock::now() + 5s;
    while (s.size() < quantos && steady_clock::now() < limite) {
      pollfd p{mestre, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[512];
      ssize_t n = ::read(mestre, b, sizeof b);
      if (n > 0) s.append(b, static_cast<std::size_t>(n));
    }
    return s;
  }
  void escreve(const std::string& s) { ASSERT_EQ(::write(mestre, s.data(), s.size()), ssize_t(s.size())); }
  int mestre = -1, escravo = -1;
  std::string caminho;
};

std::unique_ptr<SerialDevice> abre(const std::string& caminho, const std::string& settings = " 9600,N, 8,1") {
  auto d = makePosixSerialDevice();
  d->DevicePath(caminho);
  d->Settings(settings);
  d->PortOpen(true);
  return d;
}

// Runs the loop until `pronto` or a generous deadline.
template <class F>
bool ateQue(F pronto, milliseconds limite = 5s) {
  auto fim = steady_clock::now() + limite;
  while (!pronto() && steady_clock::now() < fim) EventLoop::current().runFor(5ms);
  return pronto();
}

TEST(SerialSettings, AcceptedAndRefused) {
  struct Caso {
    const char* texto;
    bool aceito;
    int baud;
    char paridade;
    int dados, parada10;
  } casos[] = {
      {" 9600,N, 8,1", true, 9600, 'N', 8, 10},
      {" 14400,E, 7,2", true, 14400, 'E', 7, 20},
      {" 56000,M, 8,1", true, 56000, 'M', 8, 10},
      {" 1200,s, 6,1", true, 1200, 'S', 6, 10},
      {" 300,O, 5,1.5", true, 300, 'O', 5, 15},
      {"115200,N,8,1", true, 115200, 'N', 8, 10},
      {" 0,N, 8,1", false, 0, 0, 0, 0},
      {"-9600,N, 8,1", false, 0, 0, 0, 0},
      {" 9600,X, 8,1", false, 0, 0, 0, 0},
      {" 9600,NN, 8,1", false, 0, 0, 0, 0},
      {" 9600,N, 9,1", false, 0, 0, 0, 0},
      {" 9600,N, 4,1", false, 0, 0, 0, 0},
      {" 9600,N, 8,1.5", false, 0, 0, 0, 0},
      {" 9600,N, 8,3", false, 0, 0, 0, 0},
      {" 9600,N, 8", false, 0, 0, 0, 0},
      {" 9600,N, 8,1,", false, 0, 0, 0, 0},
      {"9600 baud", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const auto& c : casos) {
    auto r = platform::analisaSettings(c.texto);
    ASSERT_EQ(r.has_value(), c.aceito) << c.texto;
    if (!r) continue;
    EXPECT_EQ(r->baud, c.baud) << c.texto;
    EXPECT_EQ(r->paridade, c.paridade) << c.texto;
    EXPECT_EQ(r->dados, c.dados) << c.texto;
    EXPECT_EQ(r->parada10, c.parada10) << c.texto;
  }
}

TEST(PosixDevice, OpensRawAndRestoresTheOldSettingsOnClose) {
  PtyPar pty;
  termios antes{};
  ::tcgetattr(pty.escravo, &antes);
  ASSERT_TRUE(antes.c_lflag & ECHO);
  auto d = abre(pty.caminho, " 14400,E, 7,2");
  EXPECT_TRUE(d->PortOpen());
  termios agora{};
  ::tcgetattr(pty.escravo, &agora);
  EXPECT_EQ(agora.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(agora.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
  // A pseudo-terminal forces 8 data bits without parity; the stop bits stay.
  EXPECT_TRUE(agora.c_cflag & CSTOPB);
  EXPECT_TRUE(agora.c_cflag & CLOCAL);
  d->PortOpen(false);
  EXPECT_FALSE(d->PortOpen());
  termios depois{};
  ::tcgetattr(pty.escravo, &depois);
  EXPECT_TRUE(depois.c_lflag & ECHO);
}

TEST(PosixDevice, EveryByteBothWays) {
  PtyPar pty;
  auto d = abre(pty.caminho);
  std::string todos;
  for (int i = 0; i < 256; ++i) todos += static_cast<char>(i);

  d->Output(todos);
  EXPECT_EQ(pty.le(256), todos);

  std::string recebido;
  int eventos = 0;
  d->OnComm([&] {
    ++eventos;
    EXPECT_EQ(d->CommEvent(), comm_event::Received);
    EXPECT_GT(d->InBufferCount(), 0);
    recebido += d->Input();
    EXPECT_EQ(d->InBufferCount(), 0);
  });
  pty.escreve(todos);
  EXPECT_TRUE(ateQue([&] { return recebido.size() >= 256; }));
  EXPECT_EQ(recebido, todos);
  EXPECT_GE(eventos, 1);
}

TEST(PosixDevice, HangUpIsReportedOnceAndClosesThePort) {
  PtyPar pty;
  auto d = abre(pty.caminho);
  std::vector<int16_t> eventos;
  d->OnComm([&] { eventos.push_back(d->CommEvent()); });
  ::close(pty.escravo);
  pty.escravo = -1;
  pty.fechaMestre();
  EXPECT_TRUE(ateQue([&] { return !eventos.empty(); }));
  EventLoop::current().runFor(200ms);  // no storm follows
  ASSERT_EQ(eventos.size(), 1u);
  EXPECT_EQ(eventos[0], comm_event::HangUp);
  EXPECT_FALSE(d->PortOpen());
  try {
    d->Output("x");
    FAIL() << "Output on a lost line must raise";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::PortClosed);
  }
}

TEST(PosixDevice, ABusyPortFailsTheOpen) {
  PtyPar pty;
  auto primeiro = abre(pty.caminho);
  try {
    abre(pty.caminho);
    FAIL() << "the second open must fail";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::PortBusy);
  }
  primeiro->PortOpen(false);
  EXPECT_NO_THROW(abre(pty.caminho));
}

TEST(PosixDevice, RefusalsAreDeviceErrors) {
  struct Caso {
    const char* nome;
    std::function<void(SerialDevice&)> acao;
    int32_t erro;
  } casos[] = {
      {"port 0", [](SerialDevice& d) { d.CommPort(0); }, errc::InvalidPort},
      {"settings", [](SerialDevice& d) { d.Settings(" 9600,Q, 8,1"); }, errc::InvalidSettings},
      {"missing device", [](SerialDevice& d) { d.DevicePath("/dev/vorn-no-such-port"); d.PortOpen(true); },
       errc::InvalidPort},
      {"not a terminal", [](SerialDevice& d) { d.DevicePath("/dev/null"); d.PortOpen(true); }, errc::InvalidPort},
      {"output while closed", [](SerialDevice& d) { d.Output("x"); }, errc::PortClosed},
  };
  for (const auto& c : casos) {
    auto d = makePosixSerialDevice();
    try {
      c.acao(*d);
      ADD_FAILURE() << c.nome << ": no error";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.number(), c.erro) << c.nome;
    }
    EXPECT_FALSE(d->PortOpen()) << c.nome;
  }
}

TEST(PosixDevice, DtrOnALineWithoutModemControlIsKept) {
  PtyPar pty;
  auto d = makePosixSerialDevice();
  d->DevicePath(pty.caminho);
  EXPECT_NO_THROW(d->DTREnable(true));  // while closed: applied on open
  EXPECT_NO_THROW(d->PortOpen(true));
  EXPECT_NO_THROW(d->DTREnable(false));
  EXPECT_TRUE(d->PortOpen());
}

TEST(PosixDevice, DrainWaitsForTheWireTimeWhileTheLoopRuns) {
  PtyPar pty;
  auto d = abre(pty.caminho, " 9600,N, 8,1");
  bool rodou = false;
  EventLoop::current().post([&] { rodou = true; });
  auto inicio = steady_clock::now();
  d->Output(std::string(96, 'x'));  // 960 bits: 100 ms at 9600 baud
  pty.le(96);
  d->drain();
  auto levou = steady_clock::now() - inicio;
  EXPECT_GE(levou, 95ms);
  EXPECT_LT(levou, 2s);
  EXPECT_TRUE(rodou) << "drain must run the event loop";
}

// --- Line control of the component -----------------------------------------

TEST(LineControl, InitComPortOnARealPseudoTerminal) {
  PtyPar pty;
  cVornDll c;
  EXPECT_FALSE(c.PortOpen());
  EXPECT_TRUE(c.InitComPort(pty.caminho, 9600, "N", 8, "1"));
  EXPECT_TRUE(c.PortOpen());
  EXPECT_TRUE(c.InitComPort(pty.caminho, 19200, "E", 7, "1")) << "reopening closes first";
  EXPECT_TRUE(c.PortOpen());
  EXPECT_FALSE(c.InitComPort(pty.caminho, 9600, "X", 8, "1"));
  EXPECT_FALSE(c.PortOpen()) << "a failed InitComPort leaves the port closed";
  EXPECT_FALSE(c.InitComPort("/dev/vorn-no-such-port", 9600, "N", 8, "1"));
  EXPECT_FALSE(c.InitComPort(40000, 9600, "N", 8, "1"));
  EXPECT_FALSE(c.InitComPort(0, 9600, "N", 8, "1"));
  c.ClosePort();
  c.ClosePort();  // on a closed port: nothing
  EXPECT_FALSE(c.PortOpen());
}

TEST(LineControl, SettingsTextAndSteps) {
  auto dev = std::make_unique<teste::FakeDevice>();
  auto* fake = dev.get();
  cVornDll c(std::move(dev));
  EXPECT_TRUE(c.InitComPort(3, 9600, "N", 8, "1"));
  EXPECT_EQ(fake->settings, " 9600,N, 8,1");
  EXPECT_EQ(fake->porta, 3);
  EXPECT_TRUE(c.InitComPort(1, -5, "E", 0, "2"));
  EXPECT_EQ(fake->settings, "-5,E, 0,2") << "the device decides what it accepts";
  fake->recusaAbrir = true;
  EXPECT_FALSE(c.InitComPort(1, 9600, "N", 8, "1"));
  EXPECT_FALSE(c.PortOpen());
  EXPECT_TRUE(fake->dtr.empty()) << "InitComPort does not touch DTR";
}

TEST(LineControl, LinkTypeAndDtr) {
  auto dev = std::make_unique<teste::FakeDevice>();
  auto* fake = dev.get();
  cVornDll c(std::move(dev));
  c.setTipoComunicacao(0);
  ASSERT_EQ(fake->dtr.size(), 1u);
  EXPECT_TRUE(fake->dtr[0].ligado);
  c.setTipoComunicacao(1);
  c.setTipoComunicacao(2);
  EXPECT_EQ(fake->dtr.size(), 1u) << "types 1 and 2 do not switch DTR here";
}

}  // namespace
}  // namespace vorn
