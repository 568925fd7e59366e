#include "terminal.hpp"

#include <ctime>
#include <iterator>

namespace vornsim {
namespace {

constexpr int Ack = 15, Recusa = 14, Dados = 0;

// Two BCD digits of a byte, or -1 when either nibble is above 9.
int bcd(unsigned char b) {
  if (b / 16 > 9 || b % 16 > 9) return -1;
  return b / 16 * 10 + b % 16;
}

bool todosBcd(const std::string& s) {
  for (char c : s)
    if (bcd(static_cast<unsigned char>(c)) < 0) return false;
  return true;
}

std::string paraDigitos(const std::string& s) {
  std::string d;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    d += static_cast<char>('0' + b / 16);
    d += static_cast<char>('0' + b % 16);
  }
  return d;
}

std::string deDigitos(const std::string& d) {
  std::string s;
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) s += static_cast<char>((d[i] - '0') * 16 + (d[i + 1] - '0'));
  return s;
}

std::string dois(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}

unsigned char u(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool horaValida(int h, int m) { return h >= 0 && h <= 23 && m >= 0 && m <= 59; }

}  // namespace

void Terminal::preenche(int registros) {
  for (int i = 0; i < registros; ++i) {
    char cartao[32];
    std::snprintf(cartao, sizeof cartao, "%08d%08d", endereco_, i + 1);
    append({proximaSequencia_++, "221226", dois(8 + i / 60 % 10) + dois(i % 60) + "00", cartao, i % 2});
  }
}

void Terminal::acrescentaRegistro(const std::string& cartao, int direcao) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  Registro r{proximaSequencia_++, dois(tm.tm_mday) + dois(tm.tm_mon + 1) + dois(tm.tm_year % 100),
             dois(tm.tm_hour) + dois(tm.tm_min) + dois(tm.tm_sec), cartao, direcao};
  append(std::move(r));
}

void Terminal::append(Registro r) {
  registros_.push_back(std::move(r));
  auto novo = std::prev(registros_.end());
  if (pointer_ == registros_.end()) pointer_ = novo;
  if (savedPointer_ == registros_.end()) savedPointer_ = novo;
}

std::string Terminal::digitos(const Registro& r) const {
  char seq[8];
  std::snprintf(seq, sizeof seq, "%06d", r.sequencia % 1000000);
  return std::string(seq) + r.data + r.hora + r.cartao + std::to_string(r.direcao) + "0";
}

std::string Terminal::relogioAgora() const {
  std::time_t t;
  if (relogioDefinido_) {
    auto agora = *relogioDefinido_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         std::chrono::steady_clock::now() - definidoEm_);
    t = std::chrono::system_clock::to_time_t(agora);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return dois(tm.tm_mday) + dois(tm.tm_mon + 1) + dois(tm.tm_year % 100) + dois(tm.tm_hour) + dois(tm.tm_min) +
           dois(tm.tm_sec);
  }
  t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return dois(tm.tm_mday) + dois(tm.tm_mon + 1) + dois(tm.tm_year % 100) + dois(tm.tm_hour) + dois(tm.tm_min) +
         dois(tm.tm_sec);
}

std::string Terminal::statusDigitos() const {
  char n[16];
  std::snprintf(n, sizeof n, "%04zu%04zu", (registros_.size() - pointerIndex_) % 10000, pointerIndex_ % 10000);
  return "00" + std::string(n) + relogioAgora() + "0100";
}

Resposta Terminal::trata(const Pedido& p) {
  const std::string& d = p.payload;
  const std::size_t n = d.size();
  auto ok = [] { return Resposta{Ack, {}}; };
  auto recusa = [] { return Resposta{Recusa, {}}; };

  switch (p.codigo) {
    case 0x00:  // card with three attribute bytes (a password online, rules when programmed)
      if (n != 11 || !todosBcd(d.substr(0, 8))) return recusa();
      cartoes_[paraDigitos(d.substr(0, 8))] = paraDigitos(d.substr(8, 3));
      return ok();
    case 0x01:
      if (n != 8 || !todosBcd(d)) return recusa();
      cartoes_.erase(paraDigitos(d));
      return ok();
    case 0x02:
      if (n == 0) {
        cartoes_.clear();
        return ok();
      }
      if (n != 1) return recusa();
      switch (u(d, 0)) {
        case 0:
          cartoes_.clear(), codigos_.clear(), feriados_.clear(), turnos_.clear(), jornadas_.clear(),
              mensagens_.clear(), sirenes_.clear();
          break;
        case 1: cartoes_.clear(), codigos_.clear(); break;
        case 2: codigos_.clear(); break;
        case 3: feriados_.clear(); break;
        case 4: turnos_.clear(); break;
        case 5: jornadas_.clear(); break;
        case 6: mensagens_.clear(); break;
        case 7: sirenes_.clear(); break;
        default: return recusa();
      }
      return ok();
    case 0x04: {
      if (n != 60 || !todosBcd(d)) return recusa();
      std::vector<std::pair<int, int>> lista;
      for (std::size_t i = 0; i < 60; i += 2) {
        int dia = bcd(u(d, i)), mes = bcd(u(d, i + 1));
        if (dia == 0 && mes == 0) continue;
        if (mes < 1 || mes > 12 || dia < 1 || dia > 31) return recusa();
        lista.emplace_back(dia, mes);
      }
      feriados_ = lista;
      return ok();
    }
    case 0x05: {
      if (n != 7) return recusa();
      int dia = bcd(u(d, 0)), mes = bcd(u(d, 1)), ano = bcd(u(d, 2));
      int h = bcd(u(d, 4)), mi = bcd(u(d, 5)), s = bcd(u(d, 6));
      if (dia < 1 || dia > 31 || mes < 1 || mes > 12 || ano < 0 || !horaValida(h, mi) || s < 0 || s > 59)
        return recusa();
      std::tm tm{};
      tm.tm_mday = dia;
      tm.tm_mon = mes - 1;
      tm.tm_year = 100 + ano;
      tm.tm_hour = h;
      tm.tm_min = mi;
      tm.tm_sec = s;
      relogioDefinido_ = std::chrono::system_clock::from_time_t(timegm(&tm));
      definidoEm_ = std::chrono::steady_clock::now();
      return ok();
    }
    case 0x06:
      if (n != 17 || bcd(u(d, 0)) < 0) return recusa();
      mensagens_[bcd(u(d, 0))] = d.substr(1);
      return ok();
    case 0x07:
      if (n == 1) {
        acionamentoOnline_ = u(d, 0);
        return ok();
      }
      if (n != 3 || !todosBcd(d)) return recusa();
      acionamentoProgramado_ = bcd(u(d, 0));
      tempoAcionamento_ = paraDigitos(d.substr(1));
      return ok();
    case 0x08: {
      if (n != 17 || !todosBcd(d)) return recusa();
      std::vector<int> v;
      for (std::size_t i = 1; i < 17; i += 2) {
        int h = bcd(u(d, i)), m = bcd(u(d, i + 1));
        if (!horaValida(h, m)) return recusa();
        v.push_back(h);
        v.push_back(m);
      }
      turnos_[bcd(u(d, 0))] = v;
      return ok();
    }
    case 0x09: {
      if (n != 8) return recusa();
      int codigo = bcd(u(d, 0)), h = bcd(u(d, 1)), m = bcd(u(d, 2)), duracao = bcd(u(d, 5));
      if (codigo < 0 || duracao < 0 || !horaValida(h, m) || u(d, 3) / 16 > 2) return recusa();
      auto bit = [&](std::size_t i, bool alto) { return ((alto ? u(d, i) / 16 : u(d, i) % 16) & 1) == 0; };
      sirenes_[codigo] = {{"time", dois(h) + ":" + dois(m)},
                          {"type", u(d, 3) / 16},
                          {"duration", duracao},
                          {"rings",
                           {{"mon", bit(4, false)}, {"tue", bit(6, true)}, {"wed", bit(6, false)},
                            {"thu", bit(7, true)}, {"fri", bit(7, false)}, {"sat", bit(4, true)},
                            {"sun", bit(3, false)}}}};
      return ok();
    }
    case 0x0B:
      registros_.clear();
      pointer_ = savedPointer_ = registros_.end();
      pointerIndex_ = savedIndex_ = 0;
      return ok();
    case 0x0C:
      savedPointer_ = pointer_;
      savedIndex_ = pointerIndex_;
      return ok();
    case 0x0D:
      pointer_ = savedPointer_;
      pointerIndex_ = savedIndex_;
      return ok();
    case 0x0E:
      // The pointer moves on as the reply goes out: the terminal cannot
      // know whether the host received it.
      if (pointer_ == registros_.end()) return ok();
      ++pointerIndex_;
      return Resposta{Dados, deDigitos(digitos(*pointer_++))};
    case 0x0F: {
      // The record at the pointer goes, received or not.
      if (pointer_ == registros_.end()) return ok();
      Resposta r{Dados, deDigitos(digitos(*pointer_))};
      r.removeuRegistro = true;
      r.digitosRemovidos = digitos(*pointer_);
      if (savedPointer_ == pointer_) savedPointer_ = std::next(pointer_);
      else if (savedIndex_ > pointerIndex_) --savedIndex_;
      pointer_ = registros_.erase(pointer_);
      return r;
    }
    case 0x10: {
      if (n != 8 || !todosBcd(d)) return recusa();
      std::vector<int> v;
      for (std::size_t i = 1; i < 8; ++i) v.push_back(bcd(u(d, i)));
      jornadas_[bcd(u(d, 0))] = v;
      return ok();
    }
    case 0x11:
      if (n != 16) return recusa();
      display_ = d;
      return ok();
    case 0x12: {
      if (n < 1) return recusa();
      int tipo = u(d, 0);
      std::size_t campo = (tipo == 2 && (n == 4 || n == 5)) ? 3 : (tipo == 3 && (n == 9 || n == 10)) ? 8 : 0;
      if (n != 1 + campo && n != 2 + campo) return recusa();
      liberacao_ = {{"kind", tipo}};
      if (tipo == 2 && campo) liberacao_["password"] = "******";
      if (tipo == 3 && campo) liberacao_["card"] = paraDigitos(d.substr(1, 8));
      if (n == 2 + campo) liberacao_["direction"] = u(d, n - 1);
      return ok();
    }
    case 0x13:
      if (n != 11 || !todosBcd(d)) return recusa();
      codigos_[paraDigitos(d.substr(0, 3))] = paraDigitos(d.substr(3));
      return ok();
    case 0x14:
      if (n != 3 || !todosBcd(d)) return recusa();
      codigos_.erase(paraDigitos(d));
      return ok();
    case 0x15:
      backup_ = registros_.size();
      temBackup_ = true;
      return ok();
    case 0x16: {
      if (n != 2) return recusa();
      int h = bcd(u(d, 0)), m = bcd(u(d, 1));
      if (!horaValida(h, m)) return recusa();
      contador_ = dois(h) + ":" + dois(m);
      return ok();
    }
    case 0x1C:
      if (n != 1) return recusa();
      sinal_ = u(d, 0);
      return ok();
    case 0x1D:
      if (n != 1) return recusa();
      amostragem_ = u(d, 0);
      return ok();
    case 0x1E: {
      if (n != 4 || !todosBcd(d)) return recusa();
      int di = bcd(u(d, 0)), mi = bcd(u(d, 1)), df = bcd(u(d, 2)), mf = bcd(u(d, 3));
      if (mi < 1 || mi > 12 || mf < 1 || mf > 12 || di < 1 || di > 31 || df < 1 || df > 31) return recusa();
      verao_ = dois(di) + "/" + dois(mi) + "-" + dois(df) + "/" + dois(mf);
      return ok();
    }
    case 0x1F:
      return Resposta{Dados, deDigitos(statusDigitos())};
    case 0x22:
      if (n != 2) return recusa();
      violacao_ = {u(d, 0), u(d, 1)};
      return ok();
    case 0x23:
      if (n != 8) return recusa();
      parametros_.clear();
      for (char c : d) parametros_.push_back(static_cast<unsigned char>(c));
      return ok();
    case 0x24:
      if (n != 3) return recusa();
      teclado_ = {u(d, 0), u(d, 1), u(d, 2)};
      return ok();
    default:
      return recusa();
  }
}

bool Terminal::senhaConfere(const std::string& cartao, const std::string& senha) const {
  auto it = cartoes_.find(cartao);
  return it != cartoes_.end() && it->second == senha;
}

std::optional<std::string> Terminal::atributos(const std::string& cartao) const {
  auto it = cartoes_.find(cartao);
  if (it == cartoes_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json Terminal::json() const {
  using nlohmann::json;
  json j;
  j["address"] = endereco_;
  j["records"] = json::array();
  for (const auto& r : registros_) j["records"].push_back(digitos(r));
  j["pointer"] = pointerIndex_;
  j["saved_pointer"] = savedIndex_;
  j["backup"] = temBackup_ ? json(backup_) : json(nullptr);
  // A card's three attribute bytes may be its password: never shown.
  j["cards"] = json::array();
  for (const auto& [cartao, atributos] : cartoes_) j["cards"].push_back(cartao);
  j["alternate_codes"] = codigos_;
  j["shifts"] = json::object();
  for (const auto& [c, v] : turnos_) j["shifts"][std::to_string(c)] = v;
  j["schedules"] = json::object();
  for (const auto& [c, v] : jornadas_) j["schedules"][std::to_string(c)] = v;
  j["sirens"] = json::object();
  for (const auto& [c, v] : sirenes_) j["sirens"][std::to_string(c)] = v;
  j["messages"] = json::object();
  for (const auto& [c, v] : mensagens_) {
    std::string texto;
    for (char ch : v) texto += (static_cast<unsigned char>(ch) < 0x80) ? ch : '?';
    j["messages"][std::to_string(c)] = texto;
  }
  j["holidays"] = json::array();
  for (auto [dia, mes] : feriados_) j["holidays"].push_back(dois(dia) + "/" + dois(mes));
  std::string display;
  for (char ch : display_) display += (static_cast<unsigned char>(ch) < 0x80) ? ch : '?';
  j["display"] = display;
  j["display_hex"] = [&] {
    std::string h;
    for (char ch : display_) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(ch));
      h += b;
    }
    return h;
  }();
  j["actuator_online"] = acionamentoOnline_;
  j["actuator_programmed"] = acionamentoProgramado_;
  j["actuation_time"] = tempoAcionamento_;
  j["sampling"] = amostragem_;
  j["access_counter"] = contador_;
  j["daylight_saving"] = verao_;
  j["parameters"] = parametros_;
  j["violation"] = violacao_;
  j["release"] = liberacao_;
  j["beep"] = sinal_;
  j["keypad"] = teclado_;
  j["clock"] = relogioAgora();
  j["clock_set"] = relogioDefinido_.has_value();
  return j;
}

}  // namespace vornsim
