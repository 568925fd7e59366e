// vornctl's line tools: `ports` on a made-up sysfs tree, and `line-check`
// against scripted terminals that echo and that do not.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/hex.hpp"
#include "support/scripted_terminal.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using teste::hex;
using teste::resposta;

struct Saida {
  int codigo;
  std::string texto;
};

// Runs vornctl with the arguments (already quoted for the shell), stdout only.
Saida vornctl(const std::string& argumentos, const std::string& ambiente = "") {
  std::string cmd = ambiente + " " VORNCTL " " + argumentos + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) s.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s};
}

void escreve(const fs::path& p, const std::string& texto) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << texto << "\n";
}

TEST(Ports, DescribesEachDeviceFromSysfs) {
  const fs::path raiz = fs::temp_directory_path() / ("vorn-ports-" + std::to_string(::getpid()));
  const fs::path sys = raiz / "sys", dev = raiz / "dev";
  // An FTDI adapter: USB device, interface, port.
  const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
  escreve(usb / "idVendor", "0403");
  escreve(usb / "idProduct", "6001");
  escreve(usb / "serial", "A50285BI");
  escreve(usb / "manufacturer", "FTDI");
  escreve(usb / "product", "FT232R USB UART");
  const fs::path porta = usb / "1-1:1.0/ttyUSB0";
  escreve(porta / "latency_timer", "16");
  fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio", porta / "driver");
  // Two 16550 slots, one with a UART in it; a virtual console.
  const fs::path plataforma = sys / "devices/platform/serial8250";
  fs::create_directories(plataforma);
  fs::create_directories(sys / "bus/platform/drivers/serial8250");
  fs::create_directory_symlink(sys / "bus/platform/drivers/serial8250", plataforma / "driver");
  for (auto [nome, tipo] : {std::pair{"ttyS0", "4"}, std::pair{"ttyS1", "0"}}) {
    escreve(sys / "class/tty" / nome / "type", tipo);
    fs::create_directory_symlink(plataforma, sys / "class/tty" / nome / "device");
  }
  escreve(sys / "class/tty/tty0/dev", "4:0");
  fs::create_directories(sys / "class/tty/ttyUSB0");
  fs::create_directory_symlink(porta, sys / "class/tty/ttyUSB0/device");
  fs::create_directories(dev / "serial/by-id");
  fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

  const std::string ambiente = "VORN_SYSFS_ROOT=" + sys.string() + " VORN_DEV_ROOT=" + dev.string();
  auto r = vornctl("ports --json", ambiente);
  ASSERT_EQ(r.codigo, 0) << r.texto;
  auto portas = json::parse(r.texto)["ports"];
  ASSERT_EQ(portas.size(), 2u) << r.texto;
  EXPECT_EQ(portas[0], (json{{"path", (dev / "ttyS0").string()}, {"driver", "serial8250"}}));
  EXPECT_EQ(portas[1], (json{{"path", (dev / "ttyUSB0").string()},
                             {"driver", "ftdi_sio"},
                             {"usb", "0403:6001"},
                             {"serial", "A50285BI"},
                             {"description", "FTDI FT232R USB UART"},
                             {"latency_timer_ms", 16},
                             {"by_id", {(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string()}}}));
  auto todas = json::parse(vornctl("ports --all --json", ambiente).texto)["ports"];
  ASSERT_EQ(todas.size(), 3u);
  EXPECT_EQ(todas[1]["path"], (dev / "ttyS1").string());
  auto texto = vornctl("ports", ambiente).texto;
  EXPECT_NE(texto.find("ttyUSB0  driver: ftdi_sio  usb: 0403:6001  serial: A50285BI  description: FTDI FT232R USB UART"
                       "  latency timer: 16 ms"),
            std::string::npos)
      << texto;
  fs::remove_all(raiz);
}

TEST(LineCheck, SaysWhetherTheLineEchoes) {
  for (bool eco : {false, true}) {
    teste::ScriptedTerminal terminal([eco](const std::string& q) -> std::vector<teste::Pedaco> {
      std::vector<teste::Pedaco> p;
      if (eco) p.push_back({0, q});
      p.push_back({2, resposta(static_cast<unsigned char>(q[1]), 0, hex("01 23"))});
      return p;
    });
    auto r = vornctl("--device " + terminal.caminho() + " line-check --clock 3 --json");
    ASSERT_EQ(r.codigo, 0) << r.texto;
    auto j = json::parse(r.texto);
    EXPECT_EQ(j["echo"], eco) << r.texto;
    EXPECT_EQ(j["answered"], true) << r.texto;
    EXPECT_EQ(j["clock"], 3);
    EXPECT_GT(j["round_trip_ms"].get<double>(), 0.0);
    EXPECT_LT(j["round_trip_ms"].get<double>(), j["reply_timeout_ms"].get<double>());
    EXPECT_TRUE(j["low_latency"].is_null()) << "a pseudo-terminal has no low-latency mode";
  }
  // Silence: no answer, exit 3.
  teste::ScriptedTerminal mudo([](const std::string&) { return std::vector<teste::Pedaco>{}; });
  auto r = vornctl("--device " + mudo.caminho() + " line-check");
  EXPECT_EQ(r.codigo, 3) << r.texto;
  EXPECT_NE(r.texto.find("no answer"), std::string::npos) << r.texto;
}

}  // namespace
}  // namespace vorn
