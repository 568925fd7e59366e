#include "session.hpp"

#include <vorn/error.hpp>

#include "fields.hpp"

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

Sessao::Sessao(const Conexao& c, std::ostream& saida) : json_(c.json), saida_(saida) {
  if (c.dispositivo.empty() && c.porta == 0)
    throw Falha{ArgumentosInvalidos, "no line given: use --device PATH or --port N"};
  auto dispositivo = vorn::makeSystemSerialDevice();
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
    if (auto g = guardTimes(c.guardaDtr)) linha_->setTempoDTR(g->first, g->second);
  } else {
    linha_->setTipoComunicacao(0);
  }
}

Result Sessao::resultado(int relogio) {
  Result r;
  r.clock = relogio;
  auto resposta = linha_->chegaramDadosRelogio(relogio);
  r.outcome = resposta == vorn::OK ? Result::Ok : resposta == vorn::Erro ? Result::NoAnswer : Result::InvalidReply;
  if (resposta == vorn::OK) {
    r.reply = nomeFuncao(linha_->getFuncaoRelogio(relogio));
    r.data = linha_->getDadosRelogio(relogio);
  }
  return r;
}

nlohmann::json toJson(const Result& r) {
  nlohmann::json j{{"clock", r.clock}};
  if (!r.command.empty()) j["command"] = r.command;
  j["outcome"] = r.outcome == Result::Ok ? "ok" : r.outcome == Result::NoAnswer ? "no-answer" : "invalid-reply";
  if (r.outcome == Result::Ok) {
    j["reply"] = r.reply;
    j["data"] = r.data;
  }
  return j;
}

std::string describe(const Result& r) {
  if (r.outcome == Result::NoAnswer) return "no answer";
  if (r.outcome == Result::InvalidReply) return "invalid reply";
  return r.data.empty() ? r.reply : r.reply + " " + r.data;
}

std::string jsonLine(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Saida exitCodeOf(const Result& r) {
  if (r.outcome != Result::Ok) return SemResposta;
  if (r.reply == "refused" || r.reply == "unknown") return Recusado;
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
  r.command = nome;
  if (json_) saida_ << jsonLine(toJson(r)) << std::endl;
  else saida_ << "clock " << relogio << ": " << nome << ": " << describe(r) << std::endl;
  return exitCodeOf(r);
}

}  // namespace vornctl
