#include "tracing_device.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <ostream>

namespace vornctl {

std::string hex(const std::string& bytes, const std::vector<std::size_t>& mascara) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    if (std::find(mascara.begin(), mascara.end(), i) != mascara.end()) {
      s += "**";
      continue;
    }
    auto c = static_cast<unsigned char>(bytes[i]);
    s += d[c / 16];
    s += d[c % 16];
  }
  return s;
}

void TracingDevice::linha(const char* sentido, const std::string& texto) {
  using namespace std::chrono;
  auto agora = system_clock::now();
  std::time_t t = system_clock::to_time_t(agora);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  auto ms = duration_cast<milliseconds>(agora.time_since_epoch()).count() % 1000;
  char m[8];
  std::snprintf(m, sizeof m, ".%03d", static_cast<int>(ms));
  out_ << b << m << " " << sentido << " " << texto << std::endl;
}

void TracingDevice::DTREnable(bool e) {
  linha("DTR", e ? "on" : "off");
  inner_->DTREnable(e);
}

void TracingDevice::Output(const std::string& bytes) {
  linha(">", hex(bytes, mascara_));
  inner_->Output(bytes);
}

std::string TracingDevice::Input() {
  std::string s = inner_->Input();
  if (!s.empty()) linha("<", hex(s));
  return s;
}

}  // namespace vornctl
