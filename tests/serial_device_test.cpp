// The POSIX serial device on a pseudo-terminal pair, and the line control of
// the component.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
  d->open(caminho, settings);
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
    auto r = platform::parseSettings(c.texto);
    ASSERT_EQ(r.has_value(), c.aceito) << c.texto;
    if (!r) continue;
    EXPECT_EQ(r->baud, c.baud) << c.texto;
    EXPECT_EQ(r->parity, c.paridade) << c.texto;
    EXPECT_EQ(r->dataBits, c.dados) << c.texto;
    EXPECT_EQ(r->stopBitsTimes10, c.parada10) << c.texto;
  }
}

TEST(PosixDevice, OpensRawAndRestoresTheOldSettingsOnClose) {
  PtyPar pty;
  termios antes{};
  ::tcgetattr(pty.escravo, &antes);
  ASSERT_TRUE(antes.c_lflag & ECHO);
  auto d = abre(pty.caminho, " 14400,E, 7,2");
  EXPECT_TRUE(d->isOpen());
  termios agora{};
  ::tcgetattr(pty.escravo, &agora);
  EXPECT_EQ(agora.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(agora.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
  // A pseudo-terminal forces 8 data bits without parity; the stop bits stay.
  EXPECT_TRUE(agora.c_cflag & CSTOPB);
  EXPECT_TRUE(agora.c_cflag & CLOCAL);
  d->close();
  EXPECT_FALSE(d->isOpen());
  termios depois{};
  ::tcgetattr(pty.escravo, &depois);
  EXPECT_TRUE(depois.c_lflag & ECHO);
}

TEST(PosixDevice, EveryByteBothWays) {
  PtyPar pty;
  auto d = abre(pty.caminho);
  std::string todos;
  for (int i = 0; i < 256; ++i) todos += static_cast<char>(i);

  d->write(todos);
  EXPECT_EQ(pty.le(256), todos);

  std::string recebido;
  d->onReceive([&](std::string_view bytes) { recebido += bytes; });
  pty.escreve(todos);
  EXPECT_TRUE(ateQue([&] { return recebido.size() >= 256; }));
  EXPECT_EQ(recebido, todos);
}

TEST(PosixDevice, AFloodArrivesInBoundedPiecesWithTimersBetween) {
  PtyPar pty;
  auto d = abre(pty.caminho);
  std::size_t maior = 0, total = 0;
  int timers = 0;
  d->onReceive([&](std::string_view bytes) {
    maior = std::max(maior, bytes.size());
    total += bytes.size();
    // Posted work between pieces runs: the loop is not held by one read.
    EventLoop::current().post([&] { ++timers; });
  });
  const std::string bloco(64 * 1024, '\x55');
  std::thread escritor([&] {
    for (int i = 0; i < 8; ++i) (void)!::write(pty.mestre, bloco.data(), bloco.size());
  });
  EXPECT_TRUE(ateQue([&] { return total >= 8 * bloco.size(); }, 20s));
  escritor.join();
  EXPECT_LE(maior, 4096u);
  EXPECT_GT(timers, 1);
}

TEST(PosixDevice, DiscardInputDropsWhatIsWaiting) {
  PtyPar pty;
  auto d = abre(pty.caminho);
  std::string recebido;
  d->onReceive([&](std::string_view bytes) { recebido += bytes; });
  pty.escreve("stale");
  // Give the kernel time to move the bytes across, without running our loop.
  std::this_thread::sleep_for(50ms);
  d->discardInput();
  EventLoop::current().runFor(50ms);
  pty.escreve("fresh");
  EXPECT_TRUE(ateQue([&] { return recebido.size() >= 5; }));
  EXPECT_EQ(recebido, "fresh");
}

TEST(PosixDevice, APeerThatDoesNotReadFailsTheWriteWithoutBlocking) {
  PtyPar pty;
  auto d = abre(pty.caminho, " 115200,N, 8,1");
  bool rodou = false;
  EventLoop::current().post([&] { rodou = true; });
  auto inicio = steady_clock::now();
  // Nobody reads the other end: the pseudo-terminal's queue fills up.
  try {
    for (int i = 0; i < 1000; ++i) d->write(std::string(4096, 'x'));
    FAIL() << "a line that takes nothing more must fail the write";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.number(), errc::WriteFailed);
  }
  EXPECT_LT(steady_clock::now() - inicio, 10s);
  EXPECT_TRUE(rodou) << "the wait for room runs the event loop";
}

TEST(PosixDevice, HangUpIsReportedOnceAndClosesThePort) {
  PtyPar pty;
  auto d = abre(pty.caminho);
  std::vector<int32_t> eventos;
  d->onLineLost([&](const DeviceError& e) { eventos.push_back(e.number()); });
  ::close(pty.escravo);
  pty.escravo = -1;
  pty.fechaMestre();
  EXPECT_TRUE(ateQue([&] { return !eventos.empty(); }));
  EventLoop::current().runFor(200ms);  // no storm follows
  ASSERT_EQ(eventos.size(), 1u);
  EXPECT_EQ(eventos[0], errc::LineLost);
  EXPECT_FALSE(d->isOpen());
  try {
    d->write("x");
    FAIL() << "a write on a lost line must raise";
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
  primeiro->close();
  EXPECT_NO_THROW(abre(pty.caminho));
}

TEST(PosixDevice, RefusalsAreDeviceErrors) {
  struct Caso {
    const char* nome;
    std::function<void(SerialDevice&)> acao;
    int32_t erro;
  } casos[] = {
      {"empty path", [](SerialDevice& d) { d.open("", " 9600,N, 8,1"); }, errc::InvalidPort},
      {"settings", [](SerialDevice& d) { d.open("/dev/null", " 9600,Q, 8,1"); }, errc::InvalidSettings},
      {"missing device", [](SerialDevice& d) { d.open("/dev/vorn-no-such-port", " 9600,N, 8,1"); },
       errc::InvalidPort},
      {"not a terminal", [](SerialDevice& d) { d.open("/dev/null", " 9600,N, 8,1"); }, errc::NotSerialDevice},
      {"write while closed", [](SerialDevice& d) { d.write("x"); }, errc::PortClosed},
  };
  for (const auto& c : casos) {
    auto d = makePosixSerialDevice();
    try {
      c.acao(*d);
      ADD_FAILURE() << c.nome << ": no error";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.number(), c.erro) << c.nome;
    }
    EXPECT_FALSE(d->isOpen()) << c.nome;
  }
}

TEST(PosixDevice, DtrOnALineWithoutModemControlIsKept) {
  PtyPar pty;
  auto d = makePosixSerialDevice();
  EXPECT_NO_THROW(d->setModemLine(ModemLine::DTR, true));  // while closed: applied on open
  EXPECT_NO_THROW(d->setModemLine(ModemLine::RTS, true));
  EXPECT_NO_THROW(d->open(pty.caminho, " 9600,N, 8,1"));
  EXPECT_NO_THROW(d->setModemLine(ModemLine::DTR, false));
  EXPECT_NO_THROW(d->setModemLine(ModemLine::RTS, false));
  EXPECT_TRUE(d->isOpen());
}

TEST(PosixDevice, DrainWaitsForTheWireTimeWhileTheLoopRuns) {
  PtyPar pty;
  auto d = abre(pty.caminho, " 9600,N, 8,1");
  bool rodou = false;
  EventLoop::current().post([&] { rodou = true; });
  auto inicio = steady_clock::now();
  d->write(std::string(96, 'x'));  // 960 bits: 100 ms at 9600 baud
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
  EXPECT_EQ(c.lastOpenError().number, errc::InvalidSettings);
  EXPECT_TRUE(c.InitComPort(pty.caminho, 9600, "N", 8, "1"));
  EXPECT_EQ(c.lastOpenError().number, 0) << "a success clears the cause";
  struct Caso {
    std::string caminho;
    int32_t erro;
    const char* trecho;
  } casos[] = {
      {"/dev/vorn-no-such-port", errc::InvalidPort, "does not exist"},
      {"/dev/null", errc::NotSerialDevice, "not a serial device"},
  };
  for (const auto& caso : casos) {
    EXPECT_FALSE(c.InitComPort(caso.caminho, 9600, "N", 8, "1")) << caso.caminho;
    EXPECT_EQ(c.lastOpenError().number, caso.erro) << caso.caminho;
    EXPECT_NE(c.lastOpenError().message.find(caso.trecho), std::string::npos) << c.lastOpenError().message;
  }
  {
    PtyPar outro;
    cVornDll dono;
    ASSERT_TRUE(dono.InitComPort(outro.caminho, 9600, "N", 8, "1"));
    EXPECT_FALSE(c.InitComPort(outro.caminho, 9600, "N", 8, "1"));
    EXPECT_EQ(c.lastOpenError().number, errc::PortBusy);
  }
  EXPECT_FALSE(c.InitComPort(40000, 9600, "N", 8, "1"));
  EXPECT_EQ(c.lastOpenError().number, errc::InvalidPort);
  EXPECT_FALSE(c.InitComPort(0, 9600, "N", 8, "1"));
  EXPECT_EQ(c.lastOpenError().number, errc::InvalidPort);
  c.ClosePort();
  c.ClosePort();  // on a closed port: nothing
  EXPECT_FALSE(c.PortOpen());
}

TEST(LineControl, SettingsTextAndSteps) {
  auto dev = std::make_unique<test::FakeDevice>();
  auto* fake = dev.get();
  cVornDll c(std::move(dev));
  EXPECT_TRUE(c.InitComPort(3, 9600, "N", 8, "1"));
  EXPECT_EQ(fake->settings, " 9600,N, 8,1");
  EXPECT_EQ(fake->path, "/dev/ttyS2");
  EXPECT_TRUE(c.InitComPort(1, -5, "E", 0, "2"));
  EXPECT_EQ(fake->settings, "-5,E, 0,2") << "the device decides what it accepts";
  fake->refuseOpen = errc::PermissionDenied;
  EXPECT_FALSE(c.InitComPort(1, 9600, "N", 8, "1"));
  EXPECT_FALSE(c.PortOpen());
  EXPECT_EQ(c.lastOpenError().number, errc::PermissionDenied);
  EXPECT_TRUE(fake->dtr().empty()) << "InitComPort does not touch DTR";
}

TEST(LineControl, LinkTypeAndDtr) {
  auto dev = std::make_unique<test::FakeDevice>();
  auto* fake = dev.get();
  cVornDll c(std::move(dev));
  c.setTipoComunicacao(0);
  ASSERT_EQ(fake->dtr().size(), 1u);
  EXPECT_TRUE(fake->dtr()[0].on);
  c.setTipoComunicacao(1);
  c.setTipoComunicacao(2);
  EXPECT_EQ(fake->dtr().size(), 1u) << "types 1 and 2 do not switch DTR here";
}

}  // namespace
}  // namespace vorn
