#include "session.hpp"

#include <vorn/error.hpp>

namespace vornctl {

const char* nomeFuncao(vorn::FuncaoRelogio f) {
  switch (f) {
    case vorn::MensagemStatus: return "status";
    case vorn::MensagemNaoTemDados: return "no-data";
    case vorn::MensagemTemDados: return "data";
    case vorn::MensagemOK: return "acknowledged";
    case vorn::MensagemErro: return "refused";
    default: return "unknown";
  }
}

namespace {

int32_t numero(const std::string& texto, const char* oque) {
  try {
    std::size_t usado = 0;
    int v = std::stoi(texto, &usado);
    if (usado == texto.size()) return v;
  } catch (...) {
  }
  throw Falha{ArgumentosInvalidos, std::string("invalid ") + oque + " \"" + texto + "\""};
}

}  // namespace

Sessao::Sessao(const Conexao& c, std::ostream& saida) : json_(c.json), saida_(saida) {
  if (c.dispositivo.empty() && c.porta == 0)
    throw Falha{ArgumentosInvalidos, "no line given: use --device PATH or --port N"};
  auto dispositivo = vorn::makePosixSerialDevice();
  if (c.trace) {
    auto t = std::make_unique<TracingDevice>(std::move(dispositivo), std::cerr);
    rastro_ = t.get();
    linha_ = std::make_unique<vorn::cVornDll>(std::move(t));
  } else {
    linha_ = std::make_unique<vorn::cVornDll>(std::move(dispositivo));
  }
  bool aberta = c.dispositivo.empty()
                    ? linha_->InitComPort(c.porta, c.baud, c.paridade, c.bitsDados, c.bitsParada)
                    : linha_->InitComPort(c.dispositivo, c.baud, c.paridade, c.bitsDados, c.bitsParada);
  if (!aberta) throw Falha{ErroDispositivo, linha_->lastOpenError().message};
  if (c.dtr) {
    linha_->setTipoComunicacao(1);
    if (!c.guardaDtr.empty()) {
      auto virgula = c.guardaDtr.find(',');
      if (virgula == std::string::npos) throw Falha{ArgumentosInvalidos, "--dtr-guard takes TX,RX in ms"};
      linha_->setTempoDTR(numero(c.guardaDtr.substr(0, virgula), "transmit guard"),
                          numero(c.guardaDtr.substr(virgula + 1), "receive guard"));
    }
  } else {
    linha_->setTipoComunicacao(0);
  }
}

nlohmann::json Sessao::resultado(int relogio) {
  nlohmann::json r;
  r["clock"] = relogio;
  auto resposta = linha_->chegaramDadosRelogio(relogio);
  r["outcome"] = resposta == vorn::OK ? "ok" : resposta == vorn::Erro ? "no-answer" : "invalid-reply";
  if (resposta == vorn::OK) {
    r["reply"] = nomeFuncao(linha_->getFuncaoRelogio(relogio));
    r["data"] = linha_->getDadosRelogio(relogio);
  }
  return r;
}

Saida codigoDe(const nlohmann::json& r) {
  if (r["outcome"] != "ok") return SemResposta;
  if (r["reply"] == "refused" || r["reply"] == "unknown") return Recusado;
  return Feito;
}

Saida Sessao::comando(const std::string& nome, int relogio, const std::function<void()>& chamada,
                      const std::vector<std::size_t>& mascara) {
  if (rastro_) rastro_->mascara(mascara);
  try {
    chamada();
  } catch (const vorn::RuntimeError& e) {
    if (rastro_) rastro_->mascara({});
    throw Falha{ArgumentosInvalidos, "run-time error " + std::to_string(e.number()) + ": " + e.what()};
  } catch (const vorn::DeviceError& e) {
    if (rastro_) rastro_->mascara({});
    throw Falha{ErroDispositivo, e.what()};
  }
  if (rastro_) rastro_->mascara({});
  auto r = resultado(relogio);
  r["command"] = nome;
  if (json_) {
    saida_ << r.dump() << std::endl;
  } else {
    saida_ << "clock " << relogio << ": " << nome << ": ";
    if (r["outcome"] == "ok") {
      saida_ << r["reply"].get<std::string>();
      if (!r["data"].get<std::string>().empty()) saida_ << " " << r["data"].get<std::string>();
    } else {
      saida_ << (r["outcome"] == "no-answer" ? "no answer" : "invalid reply");
    }
    saida_ << std::endl;
  }
  return codigoDe(r);
}

}  // namespace vornctl
