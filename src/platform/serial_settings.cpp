#include "platform/serial_settings.hpp"

#include <charconv>
#include <vector>

namespace vorn::platform {
namespace {

std::string_view apara(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int32_t> inteiro(std::string_view s) {
  s = apara(s);
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [fim, erro] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (erro != std::errc{} || fim != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<termios2::Configuracao> analisaSettings(std::string_view texto) {
  std::vector<std::string_view> campos;
  for (;;) {
    auto virgula = texto.find(',');
    campos.push_back(texto.substr(0, virgula));
    if (virgula == std::string_view::npos) break;
    texto.remove_prefix(virgula + 1);
  }
  if (campos.size() != 4) return std::nullopt;

  termios2::Configuracao c;
  auto baud = inteiro(campos[0]);
  if (!baud || *baud < 1) return std::nullopt;
  c.baud = *baud;

  auto paridade = apara(campos[1]);
  if (paridade.size() != 1) return std::nullopt;
  char p = paridade[0];
  if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
  if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S') return std::nullopt;
  c.paridade = p;

  auto dados = inteiro(campos[2]);
  if (!dados || *dados < 5 || *dados > 8) return std::nullopt;
  c.dados = *dados;

  auto parada = apara(campos[3]);
  if (parada == "1") c.parada10 = 10;
  else if (parada == "2") c.parada10 = 20;
  else if (parada == "1.5" && c.dados == 5) c.parada10 = 15;
  else return std::nullopt;
  return c;
}

double bitsPorCaractere(const termios2::Configuracao& c) {
  return 1.0 + c.dados + (c.paridade == 'N' ? 0 : 1) + c.parada10 / 10.0;
}

}  // namespace vorn::platform
