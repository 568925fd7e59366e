// The POSIX serial device. Every system call of the serial line is here.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <vorn/error.hpp>
#include <vorn/serial_device.hpp>

#include "platform/asio_loop.hpp"
#include "platform/serial_settings.hpp"
#include "platform/termios2.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void erroDispositivo(int32_t numero, const std::string& mensagem) {
  throw DeviceError(numero, mensagem);
}

std::string descricao(int e) { return std::strerror(e); }

// No such modem line on this device (a pseudo-terminal, some adapters).
bool semLinhaModem(int e) { return e == ENOTTY || e == EINVAL; }

class PosixSerialDevice final : public SerialDevice {
 public:
  ~PosixSerialDevice() override { fecha(); }

  void CommPort(int16_t port) override {
    if (port < 1) erroDispositivo(errc::InvalidPort, "invalid port number " + std::to_string(port) + " (1 to 32767)");
    caminho_ = "/dev/ttyS" + std::to_string(port - 1);
  }

  void DevicePath(const std::string& path) override {
    if (path.empty()) erroDispositivo(errc::InvalidPort, "empty device path");
    caminho_ = path;
  }

  void Settings(const std::string& settings) override {
    auto c = platform::analisaSettings(settings);
    if (!c) erroDispositivo(errc::InvalidSettings, "line settings \"" + settings + "\" cannot be used");
    if (fd_ >= 0) {
      if (int e = platform::termios2::aplica(fd_, *c))
        erroDispositivo(errc::InvalidSettings, "the driver refused the settings: " + descricao(e));
    }
    config_ = *c;
  }

  void RThreshold(int16_t count) override { limiar_ = count; }
  void Handshaking(int32_t mode) override {
    if (mode != 0) erroDispositivo(errc::InvalidSettings, "only handshaking 0 (none) is supported");
  }
  void InputMode(int32_t) override {}  // text and binary deliver the same bytes here
  void InputLen(int16_t) override {}   // Input() always takes everything waiting
  void NullDiscard(bool discard) override { descartaNulos_ = discard; }

  bool PortOpen() const override { return fd_ >= 0; }

  void PortOpen(bool open) override {
    if (!open) {
      fecha();
      return;
    }
    if (fd_ >= 0) return;
    abre();
  }

  void DTREnable(bool enable) override {
    dtr_ = enable;
    if (fd_ >= 0) aplicaDtr();
  }

  void Output(const std::string& bytes) override {
    if (fd_ < 0) erroDispositivo(errc::PortClosed, "the port is not open");
    std::size_t enviado = 0;
    while (enviado < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + enviado, bytes.size() - enviado);
      if (n > 0) {
        enviado += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The driver's queue is full: wait for room, bounded.
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, 2000);
        if (r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
        if (r < 0 && errno == EINTR) continue;
        erroDispositivo(errc::WriteFailed, "the line took no more bytes");
      }
      erroDispositivo(errc::WriteFailed, "writing to the port failed: " + descricao(n < 0 ? errno : EIO));
    }
    auto agora = Clock::now();
    if (fimTransmissao_ < agora) fimTransmissao_ = agora;
    fimTransmissao_ += tempoDeLinha(bytes.size());
  }

  int16_t InBufferCount() const override {
    return static_cast<int16_t>(std::min<std::size_t>(entrada_.size(), 32767));
  }

  std::string Input() override { return std::exchange(entrada_, {}); }

  int16_t CommEvent() const override { return evento_; }

  void OnComm(std::function<void()> handler) override { onComm_ = std::move(handler); }

  void drain() override {
    if (fd_ < 0) return;
    auto& loop = EventLoop::current();
    auto limite = std::max(fimTransmissao_, Clock::now()) + std::chrono::milliseconds(100) +
                  tempoDeLinha(MaiorSaida);
    // First the computed wire time, then whatever the driver still holds.
    espera(loop, fimTransmissao_);
    while (fd_ >= 0 && Clock::now() < limite) {
      int pendentes = 0;
      if (::ioctl(fd_, TIOCOUTQ, &pendentes) != 0 || pendentes <= 0) break;
      espera(loop, Clock::now() + tempoDeLinha(static_cast<std::size_t>(pendentes)) + std::chrono::milliseconds(1));
    }
  }

 private:
  static constexpr std::size_t MaiorSaida = 261;

  Clock::duration tempoDeLinha(std::size_t bytes) const {
    double segundos = static_cast<double>(bytes) * platform::bitsPorCaractere(config_) / config_.baud;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(segundos));
  }

  // Waits until `quando`, running the loop.
  void espera(EventLoop& loop, Clock::time_point quando) {
    if (Clock::now() >= quando) return;
    auto terminou = std::make_shared<bool>(false);
    asio::steady_timer t(platform::contexto());
    t.expires_at(quando);
    t.async_wait([terminou](const asio::error_code&) { *terminou = true; });
    while (!*terminou) loop.runOne();
  }

  void abre() {
    if (caminho_.empty()) caminho_ = "/dev/ttyS0";
    int fd;
    do {
      fd = ::open(caminho_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int e = errno;
      if (e == EBUSY) erroDispositivo(errc::PortBusy, caminho_ + " is in use by another program");
      if (e == ENOENT || e == ENODEV || e == ENXIO)
        erroDispositivo(errc::InvalidPort, caminho_ + " does not exist");
      erroDispositivo(errc::OpenFailed, "cannot open " + caminho_ + ": " + descricao(e));
    }
    auto falhaAbrindo = [&](int32_t numero, const std::string& msg) {
      ::close(fd);
      erroDispositivo(numero, msg);
    };
    if (!::isatty(fd)) falhaAbrindo(errc::InvalidPort, caminho_ + " is not a serial device");
    // flock binds root as well, which TIOCEXCL does not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      falhaAbrindo(errc::PortBusy, caminho_ + " is in use by another program");
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)
      falhaAbrindo(errc::OpenFailed, "cannot take " + caminho_ + " exclusively: " + descricao(errno));
    if (int e = platform::termios2::salva(fd, salvo_))
      falhaAbrindo(errc::OpenFailed, "cannot read the settings of " + caminho_ + ": " + descricao(e));
    if (int e = platform::termios2::aplica(fd, config_)) {
      platform::termios2::restaura(fd, salvo_);
      falhaAbrindo(errc::InvalidSettings, "the driver refused the settings: " + descricao(e));
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    fimTransmissao_ = Clock::now();
    entrada_.clear();
    try {
      if (dtr_) aplicaDtr();
      descritor_ = std::make_unique<asio::posix::stream_descriptor>(platform::contexto(), fd_);
    } catch (...) {
      fecha();
      throw;
    }
    vigia_ = std::make_shared<int>(0);
    observa();
  }

  void aplicaDtr() {
    int bit = TIOCM_DTR;
    if (::ioctl(fd_, *dtr_ ? TIOCMBIS : TIOCMBIC, &bit) != 0 && !semLinhaModem(errno))
      erroDispositivo(errc::LineControlFailed, "cannot switch DTR: " + descricao(errno));
  }

  void observa() {
    if (!descritor_) return;
    descritor_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, vigia = std::weak_ptr<int>(vigia_)](const asio::error_code& ec) {
                             if (ec || vigia.expired()) return;
                             aoLer(vigia);
                           });
  }

  void aoLer(const std::weak_ptr<int>& vigia) {
    char bloco[4096];
    bool recebeu = false;
    int16_t perda = 0;
    for (;;) {
      ssize_t n = ::read(fd_, bloco, sizeof bloco);
      if (n > 0) {
        entrada_.append(bloco, static_cast<std::size_t>(n));
        recebeu = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      perda = (n == 0 || errno == EIO) ? comm_event::HangUp : comm_event::ReadError;
      break;
    }
    if (descartaNulos_) std::erase(entrada_, '\0');
    if (perda != 0) {
      // The line is gone: stop watching it, so no event storm follows.
      fecha();
    }
    if (recebeu && !entrada_.empty() && limiar_ > 0) dispara(comm_event::Received);
    if (perda != 0) {
      dispara(perda);
      return;
    }
    if (!vigia.expired()) observa();
  }

  void dispara(int16_t evento) {
    evento_ = evento;
    if (onComm_) onComm_();
  }

  void fecha() {
    vigia_.reset();
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (descritor_) {
      asio::error_code ignorado;
      descritor_->cancel(ignorado);
      descritor_->release();
      descritor_.reset();
    }
    // Unsent output is dropped so that close never waits on it.
    ::tcflush(fd, TCIOFLUSH);
    platform::termios2::restaura(fd, salvo_);
    ::close(fd);
  }

  std::string caminho_;
  platform::termios2::Configuracao config_;
  platform::termios2::Salvo salvo_;
  std::optional<bool> dtr_;
  int16_t limiar_ = 1;
  bool descartaNulos_ = false;
  int fd_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> descritor_;
  std::shared_ptr<int> vigia_;
  std::string entrada_;
  int16_t evento_ = 0;
  std::function<void()> onComm_;
  Clock::time_point fimTransmissao_{};
};

}  // namespace

std::unique_ptr<SerialDevice> makePosixSerialDevice() { return std::make_unique<PosixSerialDevice>(); }

}  // namespace vorn
