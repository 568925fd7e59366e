// The C interface: one function per public method. No exception crosses it.

#include <vorn/vorn.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>

#include "capi/capi_handle.hpp"
#include "capi/exchange_structs.hpp"
#include "commands/command_table.hpp"

namespace {

using vorn::cVornDll;
using vorn::capi::guarded;
using vorn::capi::nullArgument;
using vorn::capi::requireNonNull;

// A string argument the method needs: NULL is error 5, never an empty text.
std::string requiredText(const char* s, const char* what) {
  // nullArgument has to leave by an exception, because building a std::string from a null pointer
  // on the next line is undefined behaviour. An empty string is not NULL and passes through
  // unchanged.
  if (s == nullptr) nullArgument(what);
  return std::string(s);
}

// Display text: only its first 16 characters are read, and a character is at
// most 4 bytes, so nothing past byte 64 is looked at (nor copied).
std::string displayText(const char* s, const char* what) {
  // NULL is tested before strnlen, which would read through it. A buffer of 64 bytes or more needs
  // no terminator, since strnlen stops at the 64th byte.
  if (s == nullptr) nullArgument(what);
  // A 3-byte text gives 3 bytes, a 100-byte one gives its first 64. The cut can split a multi-byte
  // character, but only one after the 16th, because the first 16 fill at most 16 * 4 = 64 bytes.
  return std::string(s, strnlen(s, 64));
}

// Text the caller may leave out: NULL becomes nullopt, while "" becomes a present but empty
// string, so the method can tell the two apart.
std::optional<std::string> optionalText(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

// Builds the date argument from the C struct. A NULL pointer means that no date was given and
// yields nullopt; VORN_DATE_EMPTY and VORN_DATE_NULL are dates that were given, holding Vazio or
// Nulo. Only the field that belongs to `kind` is read, so the caller may leave the others unset.
std::optional<vorn::DataHora> data(const vorn_date* d) {
  if (d == nullptr) return std::nullopt;
  // There is no default label: a kind that matches none of the five cases falls out of the switch
  // to the throw below it.
  switch (d->kind) {
    case VORN_DATE_EMPTY: return vorn::DataHora{vorn::Vazio{}};
    case VORN_DATE_NULL: return vorn::DataHora{vorn::Nulo{}};
    // The count is wall-clock seconds from 1970-01-01 00:00 with no time zone applied, so 86400 is
    // midnight at the start of 1970-01-02, wherever the program runs.
    case VORN_DATE_LOCAL: return vorn::DataHora{std::chrono::local_seconds{std::chrono::seconds{d->local_seconds}}};
    case VORN_DATE_SERIAL: return vorn::DataHora{d->serial};
    // The kind promises a text, so a NULL here is an argument error and not a missing date.
    case VORN_DATE_TEXT: return vorn::DataHora{requiredText(d->text, "the date text")};
  }
  // The number goes into the message because it comes from the C caller, where the field can hold
  // a value outside the enumeration.
  throw vorn::RuntimeError(vorn::errc::TypeMismatch, "type mismatch: unknown date kind " + std::to_string(d->kind));
}

// The cause the instance kept for a failed open, with its own number.
[[noreturn]] void raiseOpenError(cVornDll& c) {
  // InitComPort reports a failed open by returning false, so the cause has to be fetched from the
  // same instance afterwards.
  auto e = c.lastOpenError();
  // Number and message fall back separately: a number of 0 becomes OpenFailed and an empty message
  // becomes the general text, so a specific number can appear with the general text.
  throw vorn::DeviceError(e.number != 0 ? e.number : vorn::errc::OpenFailed,
                          e.message.empty() ? "the port could not be opened" : e.message);
}

}  // namespace

extern "C" {

// The caller owns the handle and gives it back to vorn_free. When allocation or construction
// throws, the result is NULL and there is no handle to hold the cause;
// vorn_last_error_message(NULL) then answers "no instance".
vorn_t* vorn_new(void) {
  try {
    return new vorn_handle();
  } catch (...) {
    return nullptr;
  }
}

// NULL is accepted, as delete ignores it. Text obtained from vorn_last_error_message lives inside
// the handle and must not be used after this call.
void vorn_free(vorn_t* v) { delete v; }

// The pointer leads into the handle's own string, so it holds only until lastError changes or the
// handle is freed; a caller that needs the text longer must copy it.
const char* vorn_last_error_message(const vorn_t* v) { return v ? v->lastError.c_str() : "no instance"; }

// Without a handle the kind is VORN_ERROR_RUNTIME, which matches the "no instance" text.
vorn_error_kind vorn_last_error_kind(const vorn_t* v) { return v ? v->errorKind : VORN_ERROR_RUNTIME; }

const char* vorn_version(void) { return vorn::version(); }

const char* vorn_commands(void) {
  // Built on the first call and kept until the program ends, so later calls return the same
  // pointer and the caller must not free it. Initialisation of a local static is thread-safe, so
  // concurrent first calls build it once.
  static const std::string list = [] {
    std::string s;
    // Each table entry becomes one line: method, a space, arguments, newline. The last line ends
    // with a newline too, so the number of newlines equals the number of commands.
    for (const auto& c : vorn::commands::table) {
      s += c.method;
      s += ' ';
      s += c.arguments;
      s += '\n';
    }
    return s;
  }();
  return list.c_str();
}

// Runs the current event loop and takes no handle, so there is nowhere to keep a message: any
// exception is reduced to VORN_E_INTERNAL.
int vorn_runFor(int32_t milliseconds) {
  try {
    // A negative duration counts as zero: -5 runs the loop for 0 ms, 250 for 250 ms.
    vorn::EventLoop::current().runFor(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
    return 0;
  } catch (...) {
    return VORN_E_INTERNAL;
  }
}

int vorn_InitComPort(vorn_t* v, int32_t Port, int32_t BaudRate, const char* Parity, int32_t ByteSize,
                     const char* StopBit) {
  return guarded(v, [&](cVornDll& c) {
    // Both texts are converted before InitComPort is entered, so a NULL leaves the port untouched.
    // C++ does not fix the order of the two conversions; if both are NULL, either name may be the
    // one reported.
    if (!c.InitComPort(Port, BaudRate, requiredText(Parity, "Parity"), ByteSize, requiredText(StopBit, "StopBit")))
      raiseOpenError(c);
  });
}

int vorn_InitComPortDevice(vorn_t* v, const char* Dispositivo, int32_t BaudRate, const char* Parity, int32_t ByteSize,
                           const char* StopBit) {
  return guarded(v, [&](cVornDll& c) {
    // Checked ahead of the call, so a NULL path is reported before a NULL Parity or StopBit.
    requireNonNull(Dispositivo, "the device path");
    // The std::string selects the InitComPort overload that takes a device path instead of a port
    // number.
    if (!c.InitComPort(std::string(Dispositivo), BaudRate, requiredText(Parity, "Parity"), ByteSize,
                       requiredText(StopBit, "StopBit")))
      raiseOpenError(c);
  });
}

int vorn_PortOpen(vorn_t* v, int* open) {
  return guarded(v, [&](cVornDll& c) {
    // The output pointer is checked before the method runs, and written only once the method has
    // returned; after a failure the caller's variable keeps its old value. The other functions
    // with a single output follow the same order.
    requireNonNull(open, "open");
    *open = c.PortOpen() ? 1 : 0;
  });
}

int vorn_ClosePort(vorn_t* v) {
  return guarded(v, [&](cVornDll& c) { c.ClosePort(); });
}
int vorn_setTipoComunicacao(vorn_t* v, int32_t Tipo) {
  return guarded(v, [&](cVornDll& c) { c.setTipoComunicacao(Tipo); });
}
int vorn_setTempoDTR(vorn_t* v, int32_t Tx, int32_t Rx) {
  return guarded(v, [&](cVornDll& c) { c.setTempoDTR(Tx, Rx); });
}
int vorn_setLowLatency(vorn_t* v, int on) {
  // Any non-zero value, negative ones included, switches it on.
  return guarded(v, [&](cVornDll& c) { c.setLowLatency(on != 0); });
}
int vorn_setEchoSuppression(vorn_t* v, int on) {
  return guarded(v, [&](cVornDll& c) { c.setEchoSuppression(on != 0); });
}
int vorn_setDirectionControl(vorn_t* v, int32_t Direcao) {
  // The integer is cast with no range check at this layer, unlike the exchange kind in
  // vorn_setExchangeOptions; the other enumeration arguments are passed on the same way.
  return guarded(v, [&](cVornDll& c) { c.setDirectionControl(static_cast<vorn::DirectionControl>(Direcao)); });
}

int vorn_directionControl(vorn_t* v, int32_t* direcao) {
  return guarded(v, [&](cVornDll& c) {
    requireNonNull(direcao, "direcao");
    *direcao = static_cast<int32_t>(c.directionControl());
  });
}

void vorn_exchange_options_init(vorn_exchange_options* o) {
  // Marks all three options as unset, so a caller can start from here and fill in only those it
  // wants to change. NULL is ignored.
  if (o) *o = {VORN_UNSET, VORN_UNSET, VORN_UNSET};
}

int vorn_setExchangeOptions(vorn_t* v, int32_t kind, const vorn_exchange_options* o) {
  return guarded(v, [&](cVornDll& c) {
    // The check relies on Status being the lowest enumerator, Command the highest, and no gaps
    // between them. A kind added outside that range is refused until these bounds are moved.
    if (kind < static_cast<int32_t>(vorn::ExchangeKind::Status) ||
        kind > static_cast<int32_t>(vorn::ExchangeKind::Command))
      throw vorn::RuntimeError(vorn::errc::InvalidArgument,
                               "invalid argument: no exchange kind " + std::to_string(kind));
    c.setExchangeOptions(static_cast<vorn::ExchangeKind>(kind), vorn::capi::exchangeOptions(o));
  });
}

int vorn_setNextExchangeOptions(vorn_t* v, const vorn_exchange_options* o) {
  return guarded(v, [&](cVornDll& c) { c.setNextExchangeOptions(vorn::capi::exchangeOptions(o)); });
}

int vorn_lastExchange(vorn_t* v, vorn_exchange_report* r) {
  return guarded(v, [&](cVornDll& c) {
    requireNonNull(r, "the report");
    *r = vorn::capi::report(c.lastExchange());
  });
}

int vorn_lineLatency(vorn_t* v, vorn_line_latency* l) {
  return guarded(v, [&](cVornDll& c) {
    requireNonNull(l, "the latency");
    *l = vorn::capi::latency(c.lineLatency());
  });
}

int vorn_replyTimeoutInForce(vorn_t* v, int32_t* ms) {
  return guarded(v, [&](cVornDll& c) {
    requireNonNull(ms, "ms");
    *ms = c.replyTimeoutInForce();
  });
}

int vorn_setReplyTimeoutInForce(vorn_t* v, int32_t ms) {
  return guarded(v, [&](cVornDll& c) { c.setReplyTimeoutInForce(ms); });
}

int vorn_awaitQuiet(vorn_t* v, int32_t Relogio, int32_t* frames) {
  return guarded(v, [&](cVornDll& c) {
    // The count goes out through `frames`, apart from the function's own error code. The
    // collection code reads 0 as no frame having come from that terminal.
    requireNonNull(frames, "frames");
    *frames = c.awaitQuiet(Relogio);
  });
}

// The return value tells how the call itself went; the state of the terminal's answer is in
// `resposta`. The collector compares that state with OK before it reads the function and the data.
int vorn_chegaramDadosRelogio(vorn_t* v, int32_t Relogio, int32_t* resposta) {
  return guarded(v, [&](cVornDll& c) {
    requireNonNull(resposta, "resposta");
    *resposta = c.chegaramDadosRelogio(Relogio);
  });
}

// Meant for two calls: one with a NULL buf to learn the length, then one with a buffer of at least
// length + 1 bytes.
int vorn_getDadosRelogio(vorn_t* v, int32_t Relogio, char* buf, size_t size, size_t* length) {
  return guarded(v, [&](cVornDll& c) {
    // Peek first, so that a length query leaves the entry as it is.
    const std::string data = c.peekData(Relogio);  // raises 9 outside 0..32
    // The length leaves out the terminating zero. It is set before the size check, so a caller
    // whose buffer was too small still learns what is needed.
    if (length) *length = data.size();
    if (buf == nullptr) return;
    // Data of 20 bytes needs a buffer of 21: a size of 20 is refused, and the entry stays in place
    // for another try.
    if (size < data.size() + 1)
      throw vorn::RuntimeError(vorn::errc::InvalidArgument, "invalid argument: a buffer of " + std::to_string(size) +
                                                                " bytes cannot hold " +
                                                                std::to_string(data.size() + 1));
    // The consuming read comes only after the size check, so that a refused call loses no data.
    std::string copy = c.getDadosRelogio(Relogio);
    // The extra byte copies the terminating zero that c_str() guarantees.
    std::memcpy(buf, copy.c_str(), copy.size() + 1);
  });
}

int vorn_getFuncaoRelogio(vorn_t* v, int32_t Relogio, int32_t* funcao) {
  return guarded(v, [&](cVornDll& c) {
    requireNonNull(funcao, "funcao");
    *funcao = c.getFuncaoRelogio(Relogio);
  });
}

int vorn_ResetaFeriados(vorn_t* v) {
  return guarded(v, [&](cVornDll& c) { c.ResetaFeriados(); });
}
int vorn_IncluiFeriado(vorn_t* v, int32_t Dia, int32_t Mes) {
  return guarded(v, [&](cVornDll& c) { c.IncluiFeriado(Dia, Mes); });
}

int vorn_rtInsereCartao(vorn_t* v, int32_t Relogio, const char* Cartao, const char* Senha) {
  return guarded(
      v, [&](cVornDll& c) { c.rtInsereCartao(Relogio, requiredText(Cartao, "Cartao"), requiredText(Senha, "Senha")); });
}
int vorn_rtRetiraCartao(vorn_t* v, int32_t Relogio, const char* Cartao) {
  return guarded(v, [&](cVornDll& c) { c.rtRetiraCartao(Relogio, requiredText(Cartao, "Cartao")); });
}
int vorn_rtLimpaListaControle(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.rtLimpaListaControle(Relogio); });
}
int vorn_rtAtualizaData(vorn_t* v, int32_t Relogio, const vorn_date* Data) {
  // A NULL Data is allowed and reaches the method as nullopt, not as an argument error.
  return guarded(v, [&](cVornDll& c) { c.rtAtualizaData(Relogio, data(Data)); });
}
int vorn_rtTipoAcionamento(vorn_t* v, int32_t Relogio, int32_t tipoAcionamento) {
  return guarded(
      v, [&](cVornDll& c) { c.rtTipoAcionamento(Relogio, static_cast<vorn::EnTipoAcionamento>(tipoAcionamento)); });
}
int vorn_rtColetaMantendo(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.rtColetaMantendo(Relogio); });
}
int vorn_rtColetaEliminando(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.rtColetaEliminando(Relogio); });
}
int vorn_rtEnviaMsg(vorn_t* v, int32_t Relogio, const char* msgDisplay) {
  return guarded(v, [&](cVornDll& c) { c.rtEnviaMsg(Relogio, displayText(msgDisplay, "msgDisplay")); });
}
int vorn_rtEnviaLiberacao(vorn_t* v, int32_t Relogio, int32_t TipoLiberacao, const char* Senha, const char* Cartao,
                          const int32_t* Direcao) {
  return guarded(v, [&](cVornDll& c) {
    std::optional<vorn::EnDirecao> d;
    // Direcao is a pointer so that NULL can mean "not given"; a pointed-to 0 is passed on as a
    // real value.
    if (Direcao) d = static_cast<vorn::EnDirecao>(*Direcao);
    c.rtEnviaLiberacao(Relogio, static_cast<vorn::EnTipoLiberacao>(TipoLiberacao), optionalText(Senha),
                       optionalText(Cartao), d);
  });
}
int vorn_rtEnviaSinalSonoro(vorn_t* v, int32_t Relogio, int32_t SinalSonoro) {
  return guarded(v, [&](cVornDll& c) { c.rtEnviaSinalSonoro(Relogio, static_cast<vorn::EnSinalSonoro>(SinalSonoro)); });
}
int vorn_rtTipoViolacao(vorn_t* v, int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida) {
  return guarded(v, [&](cVornDll& c) {
    c.rtTipoViolacao(Relogio, static_cast<vorn::EnViolacao>(ViolacaoEntrada),
                     static_cast<vorn::EnViolacao>(ViolacaoSaida));
  });
}
int vorn_rtParametros(vorn_t* v, int32_t Relogio, int32_t tipoLiberacaoEntrada, int32_t tipoLiberacaoSaida,
                      int32_t ConsultaPorSenha, int32_t ConsultaPorMestre, int32_t PermissoesLocais,
                      int32_t DigitosDoCartao) {
  return guarded(v, [&](cVornDll& c) {
    // All arguments are int32_t on the C side, so a C compiler cannot catch two swapped ones. The
    // casts restore the enumeration types, and DigitosDoCartao stays a plain number.
    c.rtParametros(Relogio, static_cast<vorn::EnLibEntradaSaida>(tipoLiberacaoEntrada),
                   static_cast<vorn::EnLibEntradaSaida>(tipoLiberacaoSaida),
                   static_cast<vorn::EnHabilitar>(ConsultaPorSenha), static_cast<vorn::EnHabilitar>(ConsultaPorMestre),
                   static_cast<vorn::EnPermissoesLocais>(PermissoesLocais), DigitosDoCartao);
  });
}
int vorn_rtLerTeclado(vorn_t* v, int32_t Relogio, int32_t Finalizador, int32_t Mascara, int32_t numeroDigitos) {
  return guarded(v, [&](cVornDll& c) {
    c.rtLerTeclado(Relogio, static_cast<vorn::EnFinalizador>(Finalizador), static_cast<vorn::EnMascara>(Mascara),
                   numeroDigitos);
  });
}

int vorn_baInsereCartao(vorn_t* v, int32_t Relogio, const char* Cartao, int32_t Limite, int32_t NumeroMsg,
                        int32_t Jornada) {
  return guarded(v, [&](cVornDll& c) {
    c.baInsereCartao(Relogio, requiredText(Cartao, "Cartao"), static_cast<vorn::EnLimite>(Limite), NumeroMsg, Jornada);
  });
}
int vorn_baRetiraCartao(vorn_t* v, int32_t Relogio, const char* Cartao) {
  return guarded(v, [&](cVornDll& c) { c.baRetiraCartao(Relogio, requiredText(Cartao, "Cartao")); });
}
int vorn_baLimpaProgramacao(vorn_t* v, int32_t Relogio, int32_t Lista) {
  return guarded(v, [&](cVornDll& c) { c.baLimpaProgramacao(Relogio, static_cast<vorn::TipoLista>(Lista)); });
}
int vorn_baAtualizaFeriados(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baAtualizaFeriados(Relogio); });
}
int vorn_baAtualizaData(vorn_t* v, int32_t Relogio, const vorn_date* Data) {
  return guarded(v, [&](cVornDll& c) { c.baAtualizaData(Relogio, data(Data)); });
}
int vorn_baProgramaMsg(vorn_t* v, int32_t Relogio, int32_t msgNumero, const char* msgDisplay) {
  return guarded(v, [&](cVornDll& c) {
    c.baProgramaMsg(Relogio, static_cast<vorn::EnMensagem>(msgNumero), displayText(msgDisplay, "msgDisplay"));
  });
}
int vorn_baProgramaAcionamento(vorn_t* v, int32_t Relogio, int32_t Tipo, const char* tempoAcionamento) {
  return guarded(v, [&](cVornDll& c) {
    c.baProgramaAcionamento(Relogio, static_cast<vorn::EnTipoAcionamento>(Tipo),
                            requiredText(tempoAcionamento, "tempoAcionamento"));
  });
}
int vorn_baAlteraTurno(vorn_t* v, int32_t Relogio, int32_t Codigo, const int32_t h[16]) {
  return guarded(v, [&](cVornDll& c) {
    // `h[16]` in a parameter list is only a pointer, so the length is not checked: the caller must
    // supply 16 readable values. The NULL test has to come before h[0] is read.
    requireNonNull(h, "horas");
    c.baAlteraTurno(Relogio, Codigo, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12],
                    h[13], h[14], h[15]);
  });
}
int vorn_baProgramaSirene(vorn_t* v, int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque,
                          int32_t Tipo, int32_t Duracao, const int32_t d[7]) {
  return guarded(v, [&](cVornDll& c) {
    requireNonNull(d, "dias");
    using T = vorn::EnToqueSirene;
    // The seven values are passed in array order, d[0] first, each cast separately because the
    // method takes separate enumeration arguments.
    c.baProgramaSirene(Relogio, Codigo, horaToque, minutoToque, static_cast<vorn::EnTipoSirene>(Tipo), Duracao,
                       static_cast<T>(d[0]), static_cast<T>(d[1]), static_cast<T>(d[2]), static_cast<T>(d[3]),
                       static_cast<T>(d[4]), static_cast<T>(d[5]), static_cast<T>(d[6]));
  });
}
int vorn_baLimpaBufferColeta(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baLimpaBufferColeta(Relogio); });
}
// The collector calls this method only after its sink has flushed, because a later restore returns
// to this place and records before it are not read again.
int vorn_baSalvaPonteiroColeta(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baSalvaPonteiroColeta(Relogio); });
}
int vorn_baRestauraPonteiroColeta(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baRestauraPonteiroColeta(Relogio); });
}
// The collector treats an answered request as having removed the record from the terminal, so it
// makes each record durable before it asks for the next.
int vorn_baColetaEliminando(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baColetaEliminando(Relogio); });
}
// No record is returned here: it is fetched afterwards with vorn_chegaramDadosRelogio,
// vorn_getFuncaoRelogio and vorn_getDadosRelogio, the order the collector uses.
int vorn_baColetaMantendo(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baColetaMantendo(Relogio); });
}
int vorn_baAlteraJornada(vorn_t* v, int32_t Relogio, int32_t Codigo, const int32_t d[7]) {
  return guarded(v, [&](cVornDll& c) {
    // As with the other array parameters, only NULL is detected; seven readable values are the
    // caller's duty.
    requireNonNull(d, "dias");
    c.baAlteraJornada(Relogio, Codigo, d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
  });
}
int vorn_baInsereCodAlternativo(vorn_t* v, int32_t Relogio, const char* CodAlternativo, const char* Cartao) {
  return guarded(v, [&](cVornDll& c) {
    // The alternative code goes first and the card second. Both are plain strings, so swapping
    // them would still compile.
    c.baInsereCodAlternativo(Relogio, requiredText(CodAlternativo, "CodAlternativo"), requiredText(Cartao, "Cartao"));
  });
}
int vorn_baRetiraCodAlternativo(vorn_t* v, int32_t Relogio, const char* CodAlternativo) {
  return guarded(
      v, [&](cVornDll& c) { c.baRetiraCodAlternativo(Relogio, requiredText(CodAlternativo, "CodAlternativo")); });
}
int vorn_baIniciaBackUp(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baIniciaBackUp(Relogio); });
}
int vorn_baProgramaContadorAcesso(vorn_t* v, int32_t Relogio, int32_t Hora, int32_t Minuto) {
  return guarded(v, [&](cVornDll& c) { c.baProgramaContadorAcesso(Relogio, Hora, Minuto); });
}
int vorn_baProgramaAmostragem(vorn_t* v, int32_t Relogio, int32_t Amostragem) {
  return guarded(v, [&](cVornDll& c) { c.baProgramaAmostragem(Relogio, Amostragem); });
}
int vorn_baProgramaHorarioVerao(vorn_t* v, int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                int32_t mesFim) {
  return guarded(v, [&](cVornDll& c) { c.baProgramaHorarioVerao(Relogio, diaInicio, mesInicio, diaFim, mesFim); });
}
int vorn_baSolicitaStatus(vorn_t* v, int32_t Relogio) {
  return guarded(v, [&](cVornDll& c) { c.baSolicitaStatus(Relogio); });
}

}  // extern "C"
