/* vorn C interface: drives time-clock / access-control terminals (addresses
 * 0 to 32) on one serial line, for hosts written in C or any language with a
 * C foreign-function interface.
 *
 * Every function returns 0 on success, or an error number:
 *   5 invalid argument, 6 overflow, 9 subscript out of range, 13 type
 *   mismatch, 94 invalid use of null (as the C++ API's vorn::RuntimeError);
 *   8101 a command while this instance waits, 8102 a call from another
 *   thread (also vorn::RuntimeError); 8001..8010 serial device errors
 *   (vorn::DeviceError, see vorn/error.hpp; 8010 the line was lost during
 *   the command); 7 out of memory, 51 internal error. vorn_last_error_kind()
 *   says which of these classes the number belongs to.
 * vorn_last_error_message() says in words what went wrong. A NULL string
 * where a text is needed is error 5 (only the arguments said to be optional
 * may be NULL). Digit fields take exactly their number of digits 0-9 (card
 * numbers 16, passwords 6, alternate codes 6, actuation time 4); anything
 * else is 5 and nothing is sent. A terminal that
 * does not answer or refuses is not an error: read the clock table with
 * vorn_chegaramDadosRelogio, vorn_getFuncaoRelogio and vorn_getDadosRelogio.
 *
 * A handle is used on the thread that created it. */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <vorn/version.hpp>

#if defined(__GNUC__)
#define VORN_C_API __attribute__((visibility("default")))
#else
#define VORN_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vorn_handle vorn_t;

#define VORN_E_NOMEM 7
#define VORN_E_INTERNAL 51

/* The date argument of the clock-setting commands. */
typedef enum vorn_date_kind {
  VORN_DATE_EMPTY = 0,  /* an empty value: 30 December 1899, which fails with 5 */
  VORN_DATE_NULL = 1,   /* a null: fails with 94 */
  VORN_DATE_LOCAL = 2,  /* local_seconds: seconds since 1970-01-01 00:00 local time */
  VORN_DATE_SERIAL = 3, /* serial: days since 30 December 1899, the fraction the time of day; an
                         * integer assigned to it is that day at 00:00 (exact over the whole range) */
  VORN_DATE_TEXT = 4    /* text (not NULL): the locale's short date and time forms, then ISO 8601 */
} vorn_date_kind;

typedef struct vorn_date {
  vorn_date_kind kind;
  int64_t local_seconds;
  double serial;
  const char* text;
} vorn_date;

/* --- Named values -----------------------------------------------------------
 * Every enumeration of the C++ interface, as VORN_<type>_<name>, with the
 * same values (the library does not build if one differs). The protocol's
 * enumerations keep their C++ names; the extensions' nested ones are named
 * ExchangeEnd (ExchangeReport::End), CollectionEnd (CollectionResult::End),
 * LossCause (PossibleLoss::Cause) and RejectReason (RejectedRecord::Reason). */
typedef enum vorn_EnResposta {
  VORN_EnResposta_Aguardando = 0,
  VORN_EnResposta_OK = 1,
  VORN_EnResposta_Erro = 2
} vorn_EnResposta;
typedef enum vorn_FuncaoRelogio {
  VORN_FuncaoRelogio_MensagemStatus = 0,
  VORN_FuncaoRelogio_MensagemNaoTemDados = 1,
  VORN_FuncaoRelogio_MensagemTemDados = 2,
  VORN_FuncaoRelogio_MensagemOK = 3,
  VORN_FuncaoRelogio_MensagemErro = 4,
  VORN_FuncaoRelogio_MensagemDesconhecida = 5
} vorn_FuncaoRelogio;
typedef enum vorn_EnTipoAcionamento {
  VORN_EnTipoAcionamento_SemAcionamento = 0,
  VORN_EnTipoAcionamento_FechaduraSemSensor = 2,
  VORN_EnTipoAcionamento_FechaduraComSensor = 7,
  VORN_EnTipoAcionamento_CatracaDeEntrada = 8,
  VORN_EnTipoAcionamento_CatracaDeSaida = 9,
  VORN_EnTipoAcionamento_CatracaBidirecionalDepSensor = 10,
  VORN_EnTipoAcionamento_CatracaEntradaSaidaLivre = 11,
  VORN_EnTipoAcionamento_CatracaBidirecionalIndepSensor = 13,
  VORN_EnTipoAcionamento_CatracaCofre3Leitores = 15,
  VORN_EnTipoAcionamento_CatracaCofre2Leitores = 16,
  VORN_EnTipoAcionamento_FechaduraDuplaSemSensor = 17
} vorn_EnTipoAcionamento;
typedef enum vorn_EnTipoLiberacao {
  VORN_EnTipoLiberacao_NaoLiberaAcesso = 0,
  VORN_EnTipoLiberacao_LiberaAcesso = 1,
  VORN_EnTipoLiberacao_LiberaAcessoComSenha = 2,
  VORN_EnTipoLiberacao_LiberaAcessoRespNumCartao = 3
} vorn_EnTipoLiberacao;
typedef enum vorn_EnDirecao {
  VORN_EnDirecao_NaoLibera = -1,
  VORN_EnDirecao_LiberaEntrada = 0,
  VORN_EnDirecao_LiberaSaida = 1,
  VORN_EnDirecao_LiberaAmbos = 2
} vorn_EnDirecao;
typedef enum vorn_EnSinalSonoro {
  VORN_EnSinalSonoro_AcessoLiberado = 0,
  VORN_EnSinalSonoro_AcessoNegado = 1,
  VORN_EnSinalSonoro_Atencao = 2,
  VORN_EnSinalSonoro_Alarme = 3,
  VORN_EnSinalSonoro_LeituraOK = 4,
  VORN_EnSinalSonoro_Silencio = 5
} vorn_EnSinalSonoro;
typedef enum vorn_EnViolacao {
  VORN_EnViolacao_NaoSinaliza = 0,
  VORN_EnViolacao_SonoroInterno = 1,
  VORN_EnViolacao_AcionamentoSirene = 2,
  VORN_EnViolacao_SonoroInternoSirene = 3
} vorn_EnViolacao;
typedef enum vorn_EnLibEntradaSaida {
  VORN_EnLibEntradaSaida_LiberaTodosCartoes = 0,
  VORN_EnLibEntradaSaida_BloqueiaTodosCartoes = 1,
  VORN_EnLibEntradaSaida_ConsultaListaCartao = 2,
  VORN_EnLibEntradaSaida_ConsultaListaCartaoSenha = 4
} vorn_EnLibEntradaSaida;
typedef enum vorn_EnHabilitar { VORN_EnHabilitar_Desabilitada = 0, VORN_EnHabilitar_Habilitada = 1 } vorn_EnHabilitar;
typedef enum vorn_EnPermissoesLocais {
  VORN_EnPermissoesLocais_ListaPermissoes = 0,
  VORN_EnPermissoesLocais_ListaBloqueios = 1
} vorn_EnPermissoesLocais;
typedef enum vorn_EnFinalizador {
  VORN_EnFinalizador_SemFinalizador = 0,
  VORN_EnFinalizador_FinalizadorEnter = 1
} vorn_EnFinalizador;
typedef enum vorn_EnMascara {
  VORN_EnMascara_SemMascara = 0,
  VORN_EnMascara_ZerosEsquerda = 1,
  VORN_EnMascara_Senha = 2
} vorn_EnMascara;
typedef enum vorn_TipoLista {
  VORN_TipoLista_Todas = 0,
  VORN_TipoLista_CartoesCodAlternativo = 1,
  VORN_TipoLista_CodAlternativo = 2,
  VORN_TipoLista_Feriados = 3,
  VORN_TipoLista_Turnos = 4,
  VORN_TipoLista_Jornadas = 5,
  VORN_TipoLista_MensagensFuncoes = 6,
  VORN_TipoLista_Sirene = 7
} vorn_TipoLista;
typedef enum vorn_EnMensagem {
  VORN_EnMensagem_Padrao = 0,
  VORN_EnMensagem_MsgUsuario1 = 1,
  VORN_EnMensagem_MsgUsuario2 = 2,
  VORN_EnMensagem_MsgUsuario3 = 3,
  VORN_EnMensagem_MsgUsuario4 = 4,
  VORN_EnMensagem_MsgUsuario5 = 5,
  VORN_EnMensagem_MsgUsuario6 = 6,
  VORN_EnMensagem_MsgUsuario7 = 7,
  VORN_EnMensagem_BloqueioInstalacao = 8,
  VORN_EnMensagem_BloqueioVia = 9,
  VORN_EnMensagem_BloqueioLista = 10,
  VORN_EnMensagem_BloqueioHorario = 11,
  VORN_EnMensagem_BloqueioSabado = 12,
  VORN_EnMensagem_BloqueioDomingo = 13,
  VORN_EnMensagem_BloqueioContadorAcesso = 14,
  VORN_EnMensagem_Entrada = 15,
  VORN_EnMensagem_Saida = 16,
  VORN_EnMensagem_SemAcesso = 17,
  VORN_EnMensagem_Sorteio = 18,
  VORN_EnMensagem_SenhaInvalida = 19,
  VORN_EnMensagem_BloqueioReentrada = 20,
  VORN_EnMensagem_AcessoPermitido = 21,
  VORN_EnMensagem_Funcao00 = 80,
  VORN_EnMensagem_Funcao01 = 81,
  VORN_EnMensagem_Funcao02 = 82,
  VORN_EnMensagem_Funcao03 = 83,
  VORN_EnMensagem_Funcao04 = 84,
  VORN_EnMensagem_Funcao05 = 85,
  VORN_EnMensagem_Funcao06 = 86,
  VORN_EnMensagem_Funcao07 = 87,
  VORN_EnMensagem_Funcao08 = 88,
  VORN_EnMensagem_Funcao09 = 89,
  VORN_EnMensagem_Funcao10 = 90,
  VORN_EnMensagem_Funcao11 = 91,
  VORN_EnMensagem_Funcao12 = 92,
  VORN_EnMensagem_Funcao13 = 93,
  VORN_EnMensagem_Funcao14 = 94,
  VORN_EnMensagem_Funcao15 = 95,
  VORN_EnMensagem_Funcao16 = 96,
  VORN_EnMensagem_Funcao17 = 97,
  VORN_EnMensagem_Funcao18 = 98,
  VORN_EnMensagem_Funcao19 = 99
} vorn_EnMensagem;
typedef enum vorn_EnToqueSirene { VORN_EnToqueSirene_Ligado = 0, VORN_EnToqueSirene_Desligado = 1 } vorn_EnToqueSirene;
typedef enum vorn_EnTipoSirene {
  VORN_EnTipoSirene_Interno = 0,
  VORN_EnTipoSirene_Externo = 1,
  VORN_EnTipoSirene_Auxiliar = 2
} vorn_EnTipoSirene;
typedef enum vorn_EnLimite {
  VORN_EnLimite_AcessoNaoPermitido = 0,
  VORN_EnLimite_AcessosQtd1 = 1,
  VORN_EnLimite_AcessosQtd2 = 2,
  VORN_EnLimite_AcessosQtd3 = 3,
  VORN_EnLimite_AcessosQtd4 = 4,
  VORN_EnLimite_AcessosQtd5 = 5,
  VORN_EnLimite_AcessosQtd6 = 6,
  VORN_EnLimite_AcessosQtd7 = 7,
  VORN_EnLimite_AcessosQtd8 = 8,
  VORN_EnLimite_AcessoLivre = 9
} vorn_EnLimite;
/* Extensions. */
typedef enum vorn_ModemLine { VORN_ModemLine_DTR = 0, VORN_ModemLine_RTS = 1 } vorn_ModemLine;
typedef enum vorn_DirectionControl {
  VORN_DirectionControl_Dtr = 0,
  VORN_DirectionControl_Rts = 1,
  VORN_DirectionControl_KernelRs485 = 2
} vorn_DirectionControl;
typedef enum vorn_ExchangeKind {
  VORN_ExchangeKind_Status = 0,
  VORN_ExchangeKind_Collection = 1,
  VORN_ExchangeKind_DeletingCollection = 2,
  VORN_ExchangeKind_Command = 3
} vorn_ExchangeKind;
typedef enum vorn_ExchangeEnd {
  VORN_ExchangeEnd_NotSent = 0,
  VORN_ExchangeEnd_Reply = 1,
  VORN_ExchangeEnd_InvalidReply = 2,
  VORN_ExchangeEnd_TimedOut = 3,
  VORN_ExchangeEnd_LineLost = 4,
  VORN_ExchangeEnd_WriteFailed = 5,
  VORN_ExchangeEnd_Collision = 6
} vorn_ExchangeEnd;
typedef enum vorn_CollectionMode {
  VORN_CollectionMode_Keeping = 0,
  VORN_CollectionMode_Deleting = 1
} vorn_CollectionMode;
typedef enum vorn_LossCause {
  VORN_LossCause_NoValidReply = 0,
  VORN_LossCause_NotARecord = 1,
  VORN_LossCause_FalseEnd = 2,
  VORN_LossCause_SequenceGap = 3,
  VORN_LossCause_LateReply = 4
} vorn_LossCause;
typedef enum vorn_RejectReason {
  VORN_RejectReason_NotDecimal = 0,
  VORN_RejectReason_WrongLength = 1,
  VORN_RejectReason_Repeat = 2
} vorn_RejectReason;
typedef enum vorn_CollectionEnd {
  VORN_CollectionEnd_Done = 0,
  VORN_CollectionEnd_Stopped = 1,
  VORN_CollectionEnd_NoAnswer = 2,
  VORN_CollectionEnd_Refused = 3,
  VORN_CollectionEnd_BufferChanged = 4,
  VORN_CollectionEnd_SinkFailed = 5,
  VORN_CollectionEnd_LineLost = 6,
  VORN_CollectionEnd_Rejected = 7
} vorn_CollectionEnd;
/* Every constant above, one line each: the type, a blank, the name, a blank,
 * the value (for bindings, which then restate none). */
VORN_C_API const char* vorn_enumerations(void);

/* What kind of error the last call on `v` raised: the C++ class of its
 * number (NULL: VORN_ERROR_RUNTIME, as the 5 every call returns for it). */
typedef enum vorn_error_kind {
  VORN_ERROR_NONE = 0,    /* the last call succeeded */
  VORN_ERROR_RUNTIME = 1, /* vorn::RuntimeError: an argument (5, 6, 9, 13, 94) or a misuse (8101, 8102) */
  VORN_ERROR_DEVICE = 2,  /* vorn::DeviceError: the serial device (8001 to 8010) */
  VORN_ERROR_OTHER = 3    /* out of memory (7), an internal error (51) */
} vorn_error_kind;
VORN_C_API vorn_error_kind vorn_last_error_kind(const vorn_t* v);

/* A new instance with the system's serial ports; NULL when out of memory. */
VORN_C_API vorn_t* vorn_new(void);
/* Releases the instance, closing its port. NULL is ignored. */
VORN_C_API void vorn_free(vorn_t* v);
/* What the last failing call on `v` met, in words ("" if none). */
VORN_C_API const char* vorn_last_error_message(const vorn_t* v);
/* The library's version, "major.minor.patch". */
VORN_C_API const char* vorn_version(void);
/* Runs the calling thread's event loop for `milliseconds`, so that late
 * bytes and timers are delivered between commands. */
VORN_C_API int vorn_runFor(int32_t milliseconds);
/* The command functions, one line each: the name after "vorn_", a blank, and
 * the arguments after the handle, one letter each: i a 32-bit integer, s text,
 * t display text (16 characters read), d a date (NULL: now), o optional text,
 * n an optional 32-bit integer (a pointer, NULL: omitted), 7 seven and F
 * sixteen 32-bit integers (an array). For bindings that wrap the list. */
VORN_C_API const char* vorn_commands(void);
/* Every function of an instance that takes plain arguments (the commands,
 * and the line and holiday settings), one line each: the name after "vorn_",
 * then per argument a blank, its letter (as in vorn_commands), a colon and
 * its name; a 7 or an F has its names separated by commas. After a tab, what
 * the function does, in a sentence. For bindings that give each argument its
 * name. */
VORN_C_API const char* vorn_signatures(void);

/* --- Line control ------------------------------------------------------ */
/* Opens port N (/dev/ttyS<N-1>). When it could not be opened, the number
 * says why: 8002 no such port, 8003 settings refused, 8005 busy, 8008
 * permission denied, 8009 not a serial device, 8004 anything else; the
 * message says it in words. */
VORN_C_API int vorn_InitComPort(vorn_t* v, int32_t Port, int32_t BaudRate, const char* Parity, int32_t ByteSize,
                                const char* StopBit);
/* The same for a device path, or a network line: tcp://HOST:PORT,
 * rfc2217://HOST:PORT. */
VORN_C_API int vorn_InitComPortDevice(vorn_t* v, const char* Dispositivo, int32_t BaudRate, const char* Parity,
                                      int32_t ByteSize, const char* StopBit);
VORN_C_API int vorn_PortOpen(vorn_t* v, int* open);
VORN_C_API int vorn_ClosePort(vorn_t* v);
VORN_C_API int vorn_setTipoComunicacao(vorn_t* v, int32_t Tipo);
VORN_C_API int vorn_setTempoDTR(vorn_t* v, int32_t Tx, int32_t Rx);
/* (Extension) Direction control: 0 DTR (default), 1 RTS, 2 the driver's
 * RS-485 mode (8007 where the driver has none). See cVornDll.hpp. */
VORN_C_API int vorn_setDirectionControl(vorn_t* v, int32_t Direcao);
/* (Extension) Echo suppression on (nonzero) or off. See cVornDll.hpp. */
VORN_C_API int vorn_setEchoSuppression(vorn_t* v, int on);
/* (Extension) Low-latency mode of USB adapters on (nonzero, the default) or off. */
VORN_C_API int vorn_setLowLatency(vorn_t* v, int on);
/* (Extension) *direcao: the direction control in force (vorn_DirectionControl). */
VORN_C_API int vorn_directionControl(vorn_t* v, int32_t* direcao);

/* --- Exchange settings and report (extensions, see vorn/exchange.hpp) ---- */
/* A field left unset: the default, or what is in force. */
#define VORN_UNSET INT32_MIN
typedef struct vorn_exchange_options {
  int32_t attempts;         /* 1 or more */
  int32_t reply_timeout_ms; /* 1 or more */
  int32_t late_window_ms;   /* 0 to 60000 */
} vorn_exchange_options;
/* Every field VORN_UNSET. */
VORN_C_API void vorn_exchange_options_init(vorn_exchange_options* o);
/* For every later command of `kind` (vorn_ExchangeKind); 5 for a value out
 * of range or an unknown kind. */
VORN_C_API int vorn_setExchangeOptions(vorn_t* v, int32_t kind, const vorn_exchange_options* o);
/* For the next command only, over the kind's. */
VORN_C_API int vorn_setNextExchangeOptions(vorn_t* v, const vorn_exchange_options* o);

typedef struct vorn_line_latency {
  int64_t smoothed_us;    /* end of our write to the reply's last byte, less the reply's wire time */
  int64_t spread_us;      /* its smoothed mean deviation */
  int32_t samples;        /* replies measured since the line opened */
  int32_t reply_bound_ms; /* the longest a reply may take by the estimate */
  int32_t late_window_ms; /* how long after a give-up a late reply may still come */
} vorn_line_latency;

typedef struct vorn_exchange_report {
  int32_t clock; /* -1: no command yet */
  int32_t kind;  /* vorn_ExchangeKind */
  int32_t reply_timeout_ms;
  int32_t attempts;       /* frames written */
  int32_t frames_skipped; /* frames from other addresses, or with a wrong checksum or end byte */
  int32_t echoes_dropped;
  int32_t collisions;
  int32_t late_frames;
  int32_t repeats_dropped;
  int32_t quiet_wait_ms;
  vorn_line_latency latency; /* the estimate after this exchange */
  int32_t end;               /* vorn_ExchangeEnd */
  int64_t elapsed_us;
} vorn_exchange_report;
/* What the last command's exchange did on the line. */
VORN_C_API int vorn_lastExchange(vorn_t* v, vorn_exchange_report* r);
/* What has been learnt of the open line's latency (reset at each open). */
VORN_C_API int vorn_lineLatency(vorn_t* v, vorn_line_latency* l);
/* *ms: the reply time-out in force, what the next command of a kind with no
 * time-out of its own starts from (200 ms on a new instance; each online
 * command sets it: 400 ms after a card command, 2000 ms after
 * rtLimpaListaControle). */
VORN_C_API int vorn_replyTimeoutInForce(vorn_t* v, int32_t* ms);
/* Puts a time-out read with vorn_replyTimeoutInForce back in force, so that
 * a host sending a command for someone else keeps its own timing; 5 below 1. */
VORN_C_API int vorn_setReplyTimeoutInForce(vorn_t* v, int32_t ms);
/* Waits, sending nothing, as long as the next command to clock Relogio would
 * before its write (a late window after a give-up; after its "no record
 * left", until its own answer would have begun); *frames: the clock's frames
 * that arrived since the last command, which the next report counts too.
 * 9 outside 0..32; a device error when the port is closed or goes away. */
VORN_C_API int vorn_awaitQuiet(vorn_t* v, int32_t Relogio, int32_t* frames);

/* --- Clock table (9 outside 0..32) ------------------------------------- */
/* *resposta: 0 Aguardando, 1 OK, 2 Erro. */
VORN_C_API int vorn_chegaramDadosRelogio(vorn_t* v, int32_t Relogio, int32_t* resposta);
/* Copies the payload digits and a terminating NUL into buf and returns the
 * entry to Aguardando. *length (if not NULL) receives the length without the
 * NUL. With buf NULL, or size too small (then 5), only *length is set and
 * the entry is left as it is. */
VORN_C_API int vorn_getDadosRelogio(vorn_t* v, int32_t Relogio, char* buf, size_t size, size_t* length);
/* *funcao: 0 status, 1 no data, 2 data, 3 OK, 4 refused, 5 unknown. */
VORN_C_API int vorn_getFuncaoRelogio(vorn_t* v, int32_t Relogio, int32_t* funcao);

/* --- Holiday list ------------------------------------------------------- */
VORN_C_API int vorn_ResetaFeriados(vorn_t* v);
VORN_C_API int vorn_IncluiFeriado(vorn_t* v, int32_t Dia, int32_t Mes);

/* --- Online commands ------------------------------------------------------
 * Optional, and NULL to omit: Data of the clock-setting commands (the present
 * local time), and Senha, Cartao and Direcao of vorn_rtEnviaLiberacao. */
VORN_C_API int vorn_rtInsereCartao(vorn_t* v, int32_t Relogio, const char* Cartao, const char* Senha);
VORN_C_API int vorn_rtRetiraCartao(vorn_t* v, int32_t Relogio, const char* Cartao);
VORN_C_API int vorn_rtLimpaListaControle(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_rtAtualizaData(vorn_t* v, int32_t Relogio, const vorn_date* Data);
VORN_C_API int vorn_rtTipoAcionamento(vorn_t* v, int32_t Relogio, int32_t tipoAcionamento);
VORN_C_API int vorn_rtColetaMantendo(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_rtColetaEliminando(vorn_t* v, int32_t Relogio);
/* msgDisplay: UTF-8 (characters up to U+00FF) or single-byte text; only its
 * first 16 characters are read. */
VORN_C_API int vorn_rtEnviaMsg(vorn_t* v, int32_t Relogio, const char* msgDisplay);
VORN_C_API int vorn_rtEnviaLiberacao(vorn_t* v, int32_t Relogio, int32_t TipoLiberacao, const char* Senha,
                                     const char* Cartao, const int32_t* Direcao);
VORN_C_API int vorn_rtEnviaSinalSonoro(vorn_t* v, int32_t Relogio, int32_t SinalSonoro);
VORN_C_API int vorn_rtTipoViolacao(vorn_t* v, int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida);
VORN_C_API int vorn_rtParametros(vorn_t* v, int32_t Relogio, int32_t tipoLiberacaoEntrada, int32_t tipoLiberacaoSaida,
                                 int32_t ConsultaPorSenha, int32_t ConsultaPorMestre, int32_t PermissoesLocais,
                                 int32_t DigitosDoCartao);
VORN_C_API int vorn_rtLerTeclado(vorn_t* v, int32_t Relogio, int32_t Finalizador, int32_t Mascara,
                                 int32_t numeroDigitos);

/* --- Programming commands ------------------------------------------------ */
VORN_C_API int vorn_baInsereCartao(vorn_t* v, int32_t Relogio, const char* Cartao, int32_t Limite, int32_t NumeroMsg,
                                   int32_t Jornada);
VORN_C_API int vorn_baRetiraCartao(vorn_t* v, int32_t Relogio, const char* Cartao);
VORN_C_API int vorn_baLimpaProgramacao(vorn_t* v, int32_t Relogio, int32_t Lista);
VORN_C_API int vorn_baAtualizaFeriados(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_baAtualizaData(vorn_t* v, int32_t Relogio, const vorn_date* Data);
VORN_C_API int vorn_baProgramaMsg(vorn_t* v, int32_t Relogio, int32_t msgNumero, const char* msgDisplay);
VORN_C_API int vorn_baProgramaAcionamento(vorn_t* v, int32_t Relogio, int32_t Tipo, const char* tempoAcionamento);
/* horas: the 16 values iHora1, iMinuto1, fHora1, fMinuto1, ... fMinuto4. */
VORN_C_API int vorn_baAlteraTurno(vorn_t* v, int32_t Relogio, int32_t Codigo, const int32_t horas[16]);
/* dias: Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo. */
VORN_C_API int vorn_baProgramaSirene(vorn_t* v, int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque,
                                     int32_t Tipo, int32_t Duracao, const int32_t dias[7]);
VORN_C_API int vorn_baLimpaBufferColeta(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_baSalvaPonteiroColeta(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_baRestauraPonteiroColeta(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_baColetaEliminando(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_baColetaMantendo(vorn_t* v, int32_t Relogio);
/* dias: Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo. */
VORN_C_API int vorn_baAlteraJornada(vorn_t* v, int32_t Relogio, int32_t Codigo, const int32_t dias[7]);
VORN_C_API int vorn_baInsereCodAlternativo(vorn_t* v, int32_t Relogio, const char* CodAlternativo, const char* Cartao);
VORN_C_API int vorn_baRetiraCodAlternativo(vorn_t* v, int32_t Relogio, const char* CodAlternativo);
VORN_C_API int vorn_baIniciaBackUp(vorn_t* v, int32_t Relogio);
VORN_C_API int vorn_baProgramaContadorAcesso(vorn_t* v, int32_t Relogio, int32_t Hora, int32_t Minuto);
VORN_C_API int vorn_baProgramaAmostragem(vorn_t* v, int32_t Relogio, int32_t Amostragem);
VORN_C_API int vorn_baProgramaHorarioVerao(vorn_t* v, int32_t Relogio, int32_t diaInicio, int32_t mesInicio,
                                           int32_t diaFim, int32_t mesFim);
VORN_C_API int vorn_baSolicitaStatus(vorn_t* v, int32_t Relogio);

/* --- Collection (extension, see vorn/collection.hpp) --------------------
 * vorn_collect runs the library's collection engine: every record of one
 * terminal, each handed to `sink` once (keeping mode: in the terminal's
 * order, none deleted; deleting mode: every exchange that may have cost a
 * record listed in the result's possible_losses). */

/* Makes the record durable and returns 0; any other value stops the run
 * before its next request (end VORN_CollectionEnd_SinkFailed, the value in
 * the message). `index` counts the records stored before it in this run;
 * `digits` (NUL-terminated, `length` digits) is valid during the call. */
typedef int (*vorn_sink_fn)(void* user, int32_t clock, uint64_t index, const char* digits, size_t length);

typedef struct vorn_collect_result vorn_collect_result;

/* After each exchange (pointer commands included): the totals so far (the
 * counters; no arrays yet) and what the exchange did on the line. */
typedef void (*vorn_exchanged_fn)(void* user, const vorn_collect_result* totals, const vorn_exchange_report* report);

typedef struct vorn_collect_options {
  int32_t checkpoint_every; /* keeping: stored records between pointer saves (1 or more) */
  int32_t retries;          /* exchanges in a row without a valid reply before giving up (1 or more) */
  int32_t reply_timeout_ms; /* per exchange; VORN_UNSET: the line's learnt bound, else what is in force */
  int resume;               /* keeping: start from the pointer the last run saved (nonzero) */
  int verify;               /* keeping: store no record before two readings of it agree (nonzero) */
  int32_t record_digits;    /* the digits of a record; VORN_UNSET: those of the run's first record */
  int32_t sequence_offset;  /* the sequence field: its first digit ... */
  int32_t sequence_length;  /* ... and its length; VORN_UNSET (either): none */
  /* Read between exchanges; nonzero stops the run (a signal handler may set it). NULL: none. */
  const volatile sig_atomic_t* stop;
  vorn_exchanged_fn exchanged; /* NULL: none */
  void* exchanged_user;
} vorn_collect_options;
/* The library's defaults: every 32, 8 retries, resume on, verify off, the
 * rest unset. */
VORN_C_API void vorn_collect_options_init(vorn_collect_options* o);

typedef struct vorn_possible_loss {
  uint64_t index; /* records stored before it in this run */
  int32_t end;    /* vorn_ExchangeEnd of the exchange */
  int32_t frames_skipped;
  int32_t cause; /* vorn_LossCause */
} vorn_possible_loss;

typedef struct vorn_rejected_record {
  uint64_t index;     /* records stored before it in this run */
  const char* digits; /* as received */
  int32_t reason;     /* vorn_RejectReason */
} vorn_rejected_record;

struct vorn_collect_result {
  int32_t clock;
  int32_t mode;            /* vorn_CollectionMode */
  int32_t end;             /* vorn_CollectionEnd */
  uint64_t stored;         /* records handed to the sink */
  uint64_t reread;         /* keeping: records read again after a loss and found equal */
  uint64_t pointer_behind; /* keeping: stored records the terminal's pointer is behind at the end */
  int32_t checkpoints;
  int32_t restores;
  int32_t failed_exchanges;
  int32_t damaged_replies;
  int32_t suspects;
  int32_t false_ends;
  uint64_t exchanges;
  uint64_t end_exchanges;
  uint64_t verify_exchanges;
  int32_t late_frames;
  int32_t repeats_dropped;
  size_t possible_loss_count; /* deleting */
  const vorn_possible_loss* possible_losses;
  size_t rejected_count; /* deleting: every reply not stored; keeping: the one that ended it */
  const vorn_rejected_record* rejected;
  /* Deleting, SinkFailed: the record the terminal removed and the sink did
   * not store; NULL otherwise. */
  const char* unstored;
  const char* message; /* why it ended, for a person; never NULL after vorn_collect */
  void* owner_;        /* the library's: what the pointers above point into */
};

/* Collects every record of terminal `Relogio` in `mode` (vorn_CollectionMode)
 * into `sink`. options NULL: the defaults. Returns 0 when the run took place,
 * whatever its end: read result->end (a lost line is an end,
 * VORN_CollectionEnd_LineLost). Returns an error number, and sends nothing,
 * for a misuse: 5 a NULL sink or result, an unknown mode, an option out of
 * range or an address the frame cannot carry (outside 0..159), 8101, 8102
 * (a closed port is the end VORN_CollectionEnd_LineLost; an address nobody
 * answers, VORN_CollectionEnd_NoAnswer). The result, on every return, is released
 * with vorn_collect_result_free. */
VORN_C_API int vorn_collect(vorn_t* v, int32_t Relogio, int32_t mode, const vorn_collect_options* options,
                            vorn_sink_fn sink, void* sink_user, vorn_collect_result* result);
/* Called by a sink before it returns nonzero: why it failed, in words (the
 * result's message then says it instead of the value returned). */
VORN_C_API void vorn_collect_sink_error(vorn_t* v, const char* why);
/* Releases what vorn_collect gave `result` and zeroes it; again, or NULL, is
 * nothing. */
VORN_C_API void vorn_collect_result_free(vorn_collect_result* result);

#ifdef __cplusplus
}
#endif

#endif
