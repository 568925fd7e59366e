/* vorn C interface: drives time-clock / access-control terminals (addresses
 * 0 to 32) on one serial line, for hosts written in C or any language with a
 * C foreign-function interface.
 *
 * Every function returns 0 on success, or an error number:
 *   5 invalid argument, 6 overflow, 9 subscript out of range, 13 type
 *   mismatch, 94 invalid use of null (as the C++ API's vorn::RuntimeError);
 *   8001..8007 serial device errors (vorn::DeviceError, see vorn/error.hpp);
 *   7 out of memory, 51 internal error.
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

#ifdef __cplusplus
}
#endif

#endif
