// The named values of the C interface, against the C++ enumerations they
// stand for, and the instance functions' names and arguments for bindings.

#include <vorn/vorn.h>

#include <array>
#include <string>
#include <string_view>

#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>
#include <vorn/exchange.hpp>
#include <vorn/serial_device.hpp>

namespace {

// Builds one read-only text that lists the C interface's named constants, so that a binding can
// take types, names and values from the library itself. Rows are written with the macro E into a
// constexpr array of Named; during compilation same() compares the C constant of a row with its
// C++ enumerator and lets the number through only if they agree. At run time vorn_enumerations()
// walks that array in order, joins the rows into a string on its first call, and hands out a
// pointer to it from then on. Nothing here changes after that first call, and no call has to come
// before it.
struct Named {
  // The enumeration's name as the C side spells it, which need not be the C++ one: ExchangeEnd
  // stands for vorn::ExchangeReport::End, and LossCause for vorn::PossibleLoss::Cause. It views a
  // string literal, so the row owns nothing.
  std::string_view type;
  // The enumerator without its type, as in OK for VORN_EnResposta_OK. It is unique only together
  // with the type: LineLost occurs under both ExchangeEnd and CollectionEnd, so a reader must key
  // on the pair.
  std::string_view name;
  // The number shared by both sides, already checked by same(). A row made without the macro E
  // would skip that check.
  int32_t value;
};

// The C constant, where it has the C++ value: a row whose values differ
// does not compile, so that the two cannot drift apart.
consteval int32_t same(int32_t c, int32_t cpp) {
  // A throw cannot be part of a constant expression, and a consteval call must be one, so reaching
  // this line stops the build at the row concerned. With c = 1 and cpp = 2 the row fails to
  // compile; with 2 and 2 the throw is not reached and costs nothing. The text is never raised at
  // run time; it only shows up where a compiler quotes the line in its error.
  if (c != cpp) throw "a C constant differs from its C++ enumerator";
  // Both arguments are equal here, so it makes no difference which is returned; the row keeps it
  // as its value.
  return c;
}

// Makes one row out of three arguments. E(EnResposta, OK, vorn::EnResposta::OK) gives the texts
// "EnResposta" and "OK" and compares VORN_EnResposta_OK with the C++ enumerator, so the printed
// names and the constant checked cannot differ. The enumerator is an argument of its own because
// some C type names, such as RejectReason, are nested C++ types under another name. Named is
// spelled out because the array deduces its element type and its length from the rows. A new
// enumerator reaches the list only when a row is added for it.
#define E(type, name, cpp) \
  Named { #type, #name, same(VORN_##type##_##name, static_cast <int32_t>(cpp)) }

// clang-format off
constexpr std::array named{
    // EnResposta
    E(EnResposta, Aguardando, vorn::EnResposta::Aguardando),
    E(EnResposta, OK, vorn::EnResposta::OK),
    E(EnResposta, Erro, vorn::EnResposta::Erro),
    // FuncaoRelogio
    E(FuncaoRelogio, MensagemStatus, vorn::FuncaoRelogio::MensagemStatus),
    E(FuncaoRelogio, MensagemNaoTemDados, vorn::FuncaoRelogio::MensagemNaoTemDados),
    E(FuncaoRelogio, MensagemTemDados, vorn::FuncaoRelogio::MensagemTemDados),
    E(FuncaoRelogio, MensagemOK, vorn::FuncaoRelogio::MensagemOK),
    E(FuncaoRelogio, MensagemErro, vorn::FuncaoRelogio::MensagemErro),
    E(FuncaoRelogio, MensagemDesconhecida, vorn::FuncaoRelogio::MensagemDesconhecida),
    // EnTipoAcionamento
    E(EnTipoAcionamento, SemAcionamento, vorn::EnTipoAcionamento::SemAcionamento),
    E(EnTipoAcionamento, FechaduraSemSensor, vorn::EnTipoAcionamento::FechaduraSemSensor),
    E(EnTipoAcionamento, FechaduraComSensor, vorn::EnTipoAcionamento::FechaduraComSensor),
    E(EnTipoAcionamento, CatracaDeEntrada, vorn::EnTipoAcionamento::CatracaDeEntrada),
    E(EnTipoAcionamento, CatracaDeSaida, vorn::EnTipoAcionamento::CatracaDeSaida),
    E(EnTipoAcionamento, CatracaBidirecionalDepSensor, vorn::EnTipoAcionamento::CatracaBidirecionalDepSensor),
    E(EnTipoAcionamento, CatracaEntradaSaidaLivre, vorn::EnTipoAcionamento::CatracaEntradaSaidaLivre),
    E(EnTipoAcionamento, CatracaBidirecionalIndepSensor, vorn::EnTipoAcionamento::CatracaBidirecionalIndepSensor),
    E(EnTipoAcionamento, CatracaCofre3Leitores, vorn::EnTipoAcionamento::CatracaCofre3Leitores),
    E(EnTipoAcionamento, CatracaCofre2Leitores, vorn::EnTipoAcionamento::CatracaCofre2Leitores),
    E(EnTipoAcionamento, FechaduraDuplaSemSensor, vorn::EnTipoAcionamento::FechaduraDuplaSemSensor),
    // EnTipoLiberacao
    E(EnTipoLiberacao, NaoLiberaAcesso, vorn::EnTipoLiberacao::NaoLiberaAcesso),
    E(EnTipoLiberacao, LiberaAcesso, vorn::EnTipoLiberacao::LiberaAcesso),
    E(EnTipoLiberacao, LiberaAcessoComSenha, vorn::EnTipoLiberacao::LiberaAcessoComSenha),
    E(EnTipoLiberacao, LiberaAcessoRespNumCartao, vorn::EnTipoLiberacao::LiberaAcessoRespNumCartao),
    // EnDirecao
    E(EnDirecao, NaoLibera, vorn::EnDirecao::NaoLibera),
    E(EnDirecao, LiberaEntrada, vorn::EnDirecao::LiberaEntrada),
    E(EnDirecao, LiberaSaida, vorn::EnDirecao::LiberaSaida),
    E(EnDirecao, LiberaAmbos, vorn::EnDirecao::LiberaAmbos),
    // EnSinalSonoro
    E(EnSinalSonoro, AcessoLiberado, vorn::EnSinalSonoro::AcessoLiberado),
    E(EnSinalSonoro, AcessoNegado, vorn::EnSinalSonoro::AcessoNegado),
    E(EnSinalSonoro, Atencao, vorn::EnSinalSonoro::Atencao),
    E(EnSinalSonoro, Alarme, vorn::EnSinalSonoro::Alarme),
    E(EnSinalSonoro, LeituraOK, vorn::EnSinalSonoro::LeituraOK),
    E(EnSinalSonoro, Silencio, vorn::EnSinalSonoro::Silencio),
    // EnViolacao
    E(EnViolacao, NaoSinaliza, vorn::EnViolacao::NaoSinaliza),
    E(EnViolacao, SonoroInterno, vorn::EnViolacao::SonoroInterno),
    E(EnViolacao, AcionamentoSirene, vorn::EnViolacao::AcionamentoSirene),
    E(EnViolacao, SonoroInternoSirene, vorn::EnViolacao::SonoroInternoSirene),
    // EnLibEntradaSaida
    E(EnLibEntradaSaida, LiberaTodosCartoes, vorn::EnLibEntradaSaida::LiberaTodosCartoes),
    E(EnLibEntradaSaida, BloqueiaTodosCartoes, vorn::EnLibEntradaSaida::BloqueiaTodosCartoes),
    E(EnLibEntradaSaida, ConsultaListaCartao, vorn::EnLibEntradaSaida::ConsultaListaCartao),
    E(EnLibEntradaSaida, ConsultaListaCartaoSenha, vorn::EnLibEntradaSaida::ConsultaListaCartaoSenha),
    // EnHabilitar
    E(EnHabilitar, Desabilitada, vorn::EnHabilitar::Desabilitada),
    E(EnHabilitar, Habilitada, vorn::EnHabilitar::Habilitada),
    // EnPermissoesLocais
    E(EnPermissoesLocais, ListaPermissoes, vorn::EnPermissoesLocais::ListaPermissoes),
    E(EnPermissoesLocais, ListaBloqueios, vorn::EnPermissoesLocais::ListaBloqueios),
    // EnFinalizador
    E(EnFinalizador, SemFinalizador, vorn::EnFinalizador::SemFinalizador),
    E(EnFinalizador, FinalizadorEnter, vorn::EnFinalizador::FinalizadorEnter),
    // EnMascara
    E(EnMascara, SemMascara, vorn::EnMascara::SemMascara),
    E(EnMascara, ZerosEsquerda, vorn::EnMascara::ZerosEsquerda),
    E(EnMascara, Senha, vorn::EnMascara::Senha),
    // TipoLista
    E(TipoLista, Todas, vorn::TipoLista::Todas),
    E(TipoLista, CartoesCodAlternativo, vorn::TipoLista::CartoesCodAlternativo),
    E(TipoLista, CodAlternativo, vorn::TipoLista::CodAlternativo),
    E(TipoLista, Feriados, vorn::TipoLista::Feriados),
    E(TipoLista, Turnos, vorn::TipoLista::Turnos),
    E(TipoLista, Jornadas, vorn::TipoLista::Jornadas),
    E(TipoLista, MensagensFuncoes, vorn::TipoLista::MensagensFuncoes),
    E(TipoLista, Sirene, vorn::TipoLista::Sirene),
    // EnMensagem
    E(EnMensagem, Padrao, vorn::EnMensagem::Padrao),
    E(EnMensagem, MsgUsuario1, vorn::EnMensagem::MsgUsuario1),
    E(EnMensagem, MsgUsuario2, vorn::EnMensagem::MsgUsuario2),
    E(EnMensagem, MsgUsuario3, vorn::EnMensagem::MsgUsuario3),
    E(EnMensagem, MsgUsuario4, vorn::EnMensagem::MsgUsuario4),
    E(EnMensagem, MsgUsuario5, vorn::EnMensagem::MsgUsuario5),
    E(EnMensagem, MsgUsuario6, vorn::EnMensagem::MsgUsuario6),
    E(EnMensagem, MsgUsuario7, vorn::EnMensagem::MsgUsuario7),
    E(EnMensagem, BloqueioInstalacao, vorn::EnMensagem::BloqueioInstalacao),
    E(EnMensagem, BloqueioVia, vorn::EnMensagem::BloqueioVia),
    E(EnMensagem, BloqueioLista, vorn::EnMensagem::BloqueioLista),
    E(EnMensagem, BloqueioHorario, vorn::EnMensagem::BloqueioHorario),
    E(EnMensagem, BloqueioSabado, vorn::EnMensagem::BloqueioSabado),
    E(EnMensagem, BloqueioDomingo, vorn::EnMensagem::BloqueioDomingo),
    E(EnMensagem, BloqueioContadorAcesso, vorn::EnMensagem::BloqueioContadorAcesso),
    E(EnMensagem, Entrada, vorn::EnMensagem::Entrada),
    E(EnMensagem, Saida, vorn::EnMensagem::Saida),
    E(EnMensagem, SemAcesso, vorn::EnMensagem::SemAcesso),
    E(EnMensagem, Sorteio, vorn::EnMensagem::Sorteio),
    E(EnMensagem, SenhaInvalida, vorn::EnMensagem::SenhaInvalida),
    E(EnMensagem, BloqueioReentrada, vorn::EnMensagem::BloqueioReentrada),
    E(EnMensagem, AcessoPermitido, vorn::EnMensagem::AcessoPermitido),
    E(EnMensagem, Funcao00, vorn::EnMensagem::Funcao00),
    E(EnMensagem, Funcao01, vorn::EnMensagem::Funcao01),
    E(EnMensagem, Funcao02, vorn::EnMensagem::Funcao02),
    E(EnMensagem, Funcao03, vorn::EnMensagem::Funcao03),
    E(EnMensagem, Funcao04, vorn::EnMensagem::Funcao04),
    E(EnMensagem, Funcao05, vorn::EnMensagem::Funcao05),
    E(EnMensagem, Funcao06, vorn::EnMensagem::Funcao06),
    E(EnMensagem, Funcao07, vorn::EnMensagem::Funcao07),
    E(EnMensagem, Funcao08, vorn::EnMensagem::Funcao08),
    E(EnMensagem, Funcao09, vorn::EnMensagem::Funcao09),
    E(EnMensagem, Funcao10, vorn::EnMensagem::Funcao10),
    E(EnMensagem, Funcao11, vorn::EnMensagem::Funcao11),
    E(EnMensagem, Funcao12, vorn::EnMensagem::Funcao12),
    E(EnMensagem, Funcao13, vorn::EnMensagem::Funcao13),
    E(EnMensagem, Funcao14, vorn::EnMensagem::Funcao14),
    E(EnMensagem, Funcao15, vorn::EnMensagem::Funcao15),
    E(EnMensagem, Funcao16, vorn::EnMensagem::Funcao16),
    E(EnMensagem, Funcao17, vorn::EnMensagem::Funcao17),
    E(EnMensagem, Funcao18, vorn::EnMensagem::Funcao18),
    E(EnMensagem, Funcao19, vorn::EnMensagem::Funcao19),
    // EnToqueSirene
    E(EnToqueSirene, Ligado, vorn::EnToqueSirene::Ligado),
    E(EnToqueSirene, Desligado, vorn::EnToqueSirene::Desligado),
    // EnTipoSirene
    E(EnTipoSirene, Interno, vorn::EnTipoSirene::Interno),
    E(EnTipoSirene, Externo, vorn::EnTipoSirene::Externo),
    E(EnTipoSirene, Auxiliar, vorn::EnTipoSirene::Auxiliar),
    // EnLimite
    E(EnLimite, AcessoNaoPermitido, vorn::EnLimite::AcessoNaoPermitido),
    E(EnLimite, AcessosQtd1, vorn::EnLimite::AcessosQtd1),
    E(EnLimite, AcessosQtd2, vorn::EnLimite::AcessosQtd2),
    E(EnLimite, AcessosQtd3, vorn::EnLimite::AcessosQtd3),
    E(EnLimite, AcessosQtd4, vorn::EnLimite::AcessosQtd4),
    E(EnLimite, AcessosQtd5, vorn::EnLimite::AcessosQtd5),
    E(EnLimite, AcessosQtd6, vorn::EnLimite::AcessosQtd6),
    E(EnLimite, AcessosQtd7, vorn::EnLimite::AcessosQtd7),
    E(EnLimite, AcessosQtd8, vorn::EnLimite::AcessosQtd8),
    E(EnLimite, AcessoLivre, vorn::EnLimite::AcessoLivre),
    // ModemLine
    E(ModemLine, DTR, vorn::ModemLine::DTR),
    E(ModemLine, RTS, vorn::ModemLine::RTS),
    // DirectionControl
    E(DirectionControl, Dtr, vorn::DirectionControl::Dtr),
    E(DirectionControl, Rts, vorn::DirectionControl::Rts),
    E(DirectionControl, KernelRs485, vorn::DirectionControl::KernelRs485),
    // ExchangeKind
    E(ExchangeKind, Status, vorn::ExchangeKind::Status),
    E(ExchangeKind, Collection, vorn::ExchangeKind::Collection),
    E(ExchangeKind, DeletingCollection, vorn::ExchangeKind::DeletingCollection),
    E(ExchangeKind, Command, vorn::ExchangeKind::Command),
    // ExchangeEnd
    E(ExchangeEnd, NotSent, vorn::ExchangeReport::End::NotSent),
    E(ExchangeEnd, Reply, vorn::ExchangeReport::End::Reply),
    E(ExchangeEnd, InvalidReply, vorn::ExchangeReport::End::InvalidReply),
    E(ExchangeEnd, TimedOut, vorn::ExchangeReport::End::TimedOut),
    E(ExchangeEnd, LineLost, vorn::ExchangeReport::End::LineLost),
    E(ExchangeEnd, WriteFailed, vorn::ExchangeReport::End::WriteFailed),
    E(ExchangeEnd, Collision, vorn::ExchangeReport::End::Collision),
    // CollectionMode
    E(CollectionMode, Keeping, vorn::CollectionMode::Keeping),
    E(CollectionMode, Deleting, vorn::CollectionMode::Deleting),
    // LossCause
    E(LossCause, NoValidReply, vorn::PossibleLoss::Cause::NoValidReply),
    E(LossCause, NotARecord, vorn::PossibleLoss::Cause::NotARecord),
    E(LossCause, FalseEnd, vorn::PossibleLoss::Cause::FalseEnd),
    E(LossCause, SequenceGap, vorn::PossibleLoss::Cause::SequenceGap),
    E(LossCause, LateReply, vorn::PossibleLoss::Cause::LateReply),
    // RejectReason
    E(RejectReason, NotDecimal, vorn::RejectedRecord::Reason::NotDecimal),
    E(RejectReason, WrongLength, vorn::RejectedRecord::Reason::WrongLength),
    E(RejectReason, Repeat, vorn::RejectedRecord::Reason::Repeat),
    // CollectionEnd
    E(CollectionEnd, Done, vorn::CollectionResult::End::Done),
    E(CollectionEnd, Stopped, vorn::CollectionResult::End::Stopped),
    E(CollectionEnd, NoAnswer, vorn::CollectionResult::End::NoAnswer),
    E(CollectionEnd, Refused, vorn::CollectionResult::End::Refused),
    E(CollectionEnd, BufferChanged, vorn::CollectionResult::End::BufferChanged),
    E(CollectionEnd, SinkFailed, vorn::CollectionResult::End::SinkFailed),
    E(CollectionEnd, LineLost, vorn::CollectionResult::End::LineLost),
    E(CollectionEnd, Rejected, vorn::CollectionResult::End::Rejected),
};
// clang-format on
#undef E

}  // namespace

// Returns the table as text, one row to a line: type, blank, name, blank, decimal value, newline.
// The first line therefore starts with "EnResposta Aguardando " and goes on with its number. Lines
// come in table order, which keeps the rows of a type together. The section comments inside the
// table are not part of the text, so a reader tells the types apart by the first word alone.
extern "C" const char* vorn_enumerations(void) {
  // Built by a lambda that is called on the spot, so the string can be const although it is put
  // together in steps. As a function-local static it is initialised on the first call only;
  // threads that arrive meanwhile wait until it is ready, and later calls skip the loop.
  static const std::string list = [] {
    std::string s;
    for (const Named& n : named) {
      s += n.type;
      // A blank is enough to separate the fields: type and name are single C++ identifiers turned
      // into text by the macro, so neither can contain one. Splitting a line at its two blanks
      // gives exactly three parts.
      s += ' ';
      s += n.name;
      s += ' ';
      // The conversion is needed. Appending the int32_t directly would compile, but it would pick
      // the overload for a single char: a value of 65 would add the letter A instead of the digits
      // 65. A negative value would come out with a leading minus sign.
      s += std::to_string(n.value);
      // Ends the last row too, so a reader that splits at newlines gets an empty piece at the end
      // and must drop it.
      s += '\n';
    }
    return s;
  }();
  // The pointer belongs to the library: the caller must not free it or write through it. It stays
  // valid until the program's static objects are destroyed, or the library is unloaded, and
  // repeated calls return the same address.
  return list.c_str();
}
