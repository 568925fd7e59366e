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
using test::hex;
using test::reply;

struct Output {
  int code;
  std::string text;
};

// Runs vornctl with the arguments (already quoted for the shell), stdout only.
Output vornctl(const std::string& args, const std::string& env = "") {
  std::string cmd = env + " " VORNCTL " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) s.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s};
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

TEST(Ports, DescribesEachDeviceFromSysfs) {
  const fs::path root = fs::temp_directory_path() / ("vorn-ports-" + std::to_string(::getpid()));
  const fs::path sys = root / "sys", dev = root / "dev";
  // An FTDI adapter: USB device, interface, port.
  const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
  writeFile(usb / "idVendor", "0403");
  writeFile(usb / "idProduct", "6001");
  writeFile(usb / "serial", "A50285BI");
  writeFile(usb / "manufacturer", "FTDI");
  writeFile(usb / "product", "FT232R USB UART");
  const fs::path port = usb / "1-1:1.0/ttyUSB0";
  writeFile(port / "latency_timer", "16");
  fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio", port / "driver");
  // Two 16550 slots, one with a UART in it; a virtual console.
  const fs::path platform = sys / "devices/platform/serial8250";
  fs::create_directories(platform);
  fs::create_directories(sys / "bus/platform/drivers/serial8250");
  fs::create_directory_symlink(sys / "bus/platform/drivers/serial8250", platform / "driver");
  for (auto [name, type] : {std::pair{"ttyS0", "4"}, std::pair{"ttyS1", "0"}}) {
    writeFile(sys / "class/tty" / name / "type", type);
    fs::create_directory_symlink(platform, sys / "class/tty" / name / "device");
  }
  writeFile(sys / "class/tty/tty0/dev", "4:0");
  fs::create_directories(sys / "class/tty/ttyUSB0");
  fs::create_directory_symlink(port, sys / "class/tty/ttyUSB0/device");
  fs::create_directories(dev / "serial/by-id");
  fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

  const std::string env = "VORN_SYSFS_ROOT=" + sys.string() + " VORN_DEV_ROOT=" + dev.string();
  auto r = vornctl("ports --json", env);
  ASSERT_EQ(r.code, 0) << r.text;
  auto ports = json::parse(r.text)["ports"];
  ASSERT_EQ(ports.size(), 2u) << r.text;
  EXPECT_EQ(ports[0], (json{{"path", (dev / "ttyS0").string()}, {"driver", "serial8250"}}));
  EXPECT_EQ(ports[1],
            (json{{"path", (dev / "ttyUSB0").string()},
                  {"driver", "ftdi_sio"},
                  {"usb", "0403:6001"},
                  {"serial", "A50285BI"},
                  {"description", "FTDI FT232R USB UART"},
                  {"latency_timer_ms", 16},
                  {"by_id", {(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string()}}}));
  auto all = json::parse(vornctl("ports --all --json", env).text)["ports"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["path"], (dev / "ttyS1").string());
  auto text = vornctl("ports", env).text;
  EXPECT_NE(text.find("ttyUSB0  driver: ftdi_sio  usb: 0403:6001  serial: A50285BI  description: FTDI FT232R USB UART"
                      "  latency timer: 16 ms"),
            std::string::npos)
      << text;
  fs::remove_all(root);
}

TEST(LineCheck, SaysWhetherTheLineEchoes) {
  for (bool echoing : {false, true}) {
    test::ScriptedTerminal terminal([echoing](const std::string& q) -> std::vector<test::Piece> {
      std::vector<test::Piece> p;
      if (echoing) p.push_back({0, q});
      p.push_back({2, reply(static_cast<unsigned char>(q[1]), 0, hex("01 23"))});
      return p;
    });
    auto r = vornctl("--device " + terminal.path() + " line-check --clock 3 --json");
    ASSERT_EQ(r.code, 0) << r.text;
    auto j = json::parse(r.text);
    EXPECT_EQ(j["echo"], echoing) << r.text;
    EXPECT_EQ(j["answered"], true) << r.text;
    EXPECT_EQ(j["clock"], 3);
    EXPECT_GT(j["round_trip_ms"].get<double>(), 0.0);
    EXPECT_LT(j["round_trip_ms"].get<double>(), j["reply_timeout_ms"].get<double>());
    EXPECT_TRUE(j["low_latency"].is_null()) << "a pseudo-terminal has no low-latency mode";
  }
  // Silence: no answer, exit 3.
  test::ScriptedTerminal silent([](const std::string&) { return std::vector<test::Piece>{}; });
  auto r = vornctl("--device " + silent.path() + " line-check");
  EXPECT_EQ(r.code, 3) << r.text;
  EXPECT_NE(r.text.find("no answer"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace vorn
