#pragma once
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "vorn/cVornDll.hpp needs C++20 or later (-std=c++20); a C host includes <vorn/vorn.h>"
#endif
// vorn: drives up to 33 time-clock / access-control terminals (addresses 0 to
// 32) sharing one serial line.
//
// Every command is synchronous: it sends one frame to one terminal and returns
// when the terminal answered, the reply time-out expired or the line reported
// an event, after up to three attempts. The outcome is not returned; it is left
// in a per-terminal table read with chegaramDadosRelogio, getFuncaoRelogio and
// getDadosRelogio. While a command waits, the calling thread's EventLoop keeps
// running, so serial and timer events (and the host's own posted work) are
// delivered inside the call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <vorn/error.hpp>
#include <vorn/exchange.hpp>
#include <vorn/export.hpp>
#include <vorn/serial_device.hpp>
#include <vorn/version.hpp>

namespace vorn {

// Outcome of the last exchange with a terminal.
enum EnResposta : int32_t {
  Aguardando = 0,  // nothing new: initial, after getDadosRelogio, after an invalid reply
  OK = 1,          // a valid reply was stored
  Erro = 2,        // the reply time-out was the last event of the exchange
};

// Classification of the last valid reply.
enum FuncaoRelogio : int32_t {
  MensagemStatus = 0,
  MensagemNaoTemDados = 1,
  MensagemTemDados = 2,
  MensagemOK = 3,
  MensagemErro = 4,
  MensagemDesconhecida = 5,
};

// Actuator the terminal drives (plain byte online, packed BCD when programmed).
enum EnTipoAcionamento : int32_t {
  SemAcionamento = 0,
  FechaduraSemSensor = 2,
  FechaduraComSensor = 7,
  CatracaDeEntrada = 8,
  CatracaDeSaida = 9,
  CatracaBidirecionalDepSensor = 10,
  CatracaEntradaSaidaLivre = 11,
  CatracaBidirecionalIndepSensor = 13,
  CatracaCofre3Leitores = 15,
  CatracaCofre2Leitores = 16,
  FechaduraDuplaSemSensor = 17,
};
// The earlier spelling, kept so that existing hosts build.
using EnTipoAcinamento [[deprecated("spelt EnTipoAcionamento")]] = EnTipoAcionamento;

enum EnTipoLiberacao : int32_t {
  NaoLiberaAcesso = 0,
  LiberaAcesso = 1,
  LiberaAcessoComSenha = 2,
  LiberaAcessoRespNumCartao = 3,
};

// Direction of a release; NaoLibera leaves the direction byte out of the frame.
enum EnDirecao : int32_t {
  NaoLibera = -1,
  LiberaEntrada = 0,
  LiberaSaida = 1,
  LiberaAmbos = 2,
};

enum EnSinalSonoro : int32_t {
  AcessoLiberado = 0,
  AcessoNegado = 1,
  Atencao = 2,
  Alarme = 3,
  LeituraOK = 4,
  Silencio = 5,
};

enum EnViolacao : int32_t {
  NaoSinaliza = 0,
  SonoroInterno = 1,
  AcionamentoSirene = 2,
  SonoroInternoSirene = 3,
};

enum EnLibEntradaSaida : int32_t {
  LiberaTodosCartoes = 0,
  BloqueiaTodosCartoes = 1,
  ConsultaListaCartao = 2,
  ConsultaListaCartaoSenha = 4,
};

enum EnHabilitar : int32_t {
  Desabilitada = 0,
  Habilitada = 1,
};

enum EnPermissoesLocais : int32_t {
  ListaPermissoes = 0,
  ListaBloqueios = 1,
};

enum EnFinalizador : int32_t {
  SemFinalizador = 0,
  FinalizadorEnter = 1,
};

enum EnMascara : int32_t {
  SemMascara = 0,
  ZerosEsquerda = 1,
  Senha = 2,
};

// Programmed list cleared by baLimpaProgramacao.
enum TipoLista : int32_t {
  Todas = 0,
  CartoesCodAlternativo = 1,
  CodAlternativo = 2,
  Feriados = 3,
  Turnos = 4,
  Jornadas = 5,
  MensagensFuncoes = 6,
  Sirene = 7,
};

// Display message number (packed BCD on the wire).
enum EnMensagem : int32_t {
  Padrao = 0,
  MsgUsuario1 = 1,
  MsgUsuario2 = 2,
  MsgUsuario3 = 3,
  MsgUsuario4 = 4,
  MsgUsuario5 = 5,
  MsgUsuario6 = 6,
  MsgUsuario7 = 7,
  BloqueioInstalacao = 8,
  BloqueioVia = 9,
  BloqueioLista = 10,
  BloqueioHorario = 11,
  BloqueioSabado = 12,
  BloqueioDomingo = 13,
  BloqueioContadorAcesso = 14,
  Entrada = 15,
  Saida = 16,
  SemAcesso = 17,
  Sorteio = 18,
  SenhaInvalida = 19,
  BloqueioReentrada = 20,
  AcessoPermitido = 21,
  Funcao00 = 80,
  Funcao01 = 81,
  Funcao02 = 82,
  Funcao03 = 83,
  Funcao04 = 84,
  Funcao05 = 85,
  Funcao06 = 86,
  Funcao07 = 87,
  Funcao08 = 88,
  Funcao09 = 89,
  Funcao10 = 90,
  Funcao11 = 91,
  Funcao12 = 92,
  Funcao13 = 93,
  Funcao14 = 94,
  Funcao15 = 95,
  Funcao16 = 96,
  Funcao17 = 97,
  Funcao18 = 98,
  Funcao19 = 99,
};

// Whether a siren entry rings on a weekday (half-byte; 0 means on).
enum EnToqueSirene : int32_t {
  Ligado = 0,
  Desligado = 1,
};

enum EnTipoSirene : int32_t {
  Interno = 0,
  Externo = 1,
  Auxiliar = 2,
};

enum EnLimite : int32_t {
  AcessoNaoPermitido = 0,
  AcessosQtd1 = 1,
  AcessosQtd2 = 2,
  AcessosQtd3 = 3,
  AcessosQtd4 = 4,
  AcessosQtd5 = 5,
  AcessosQtd6 = 6,
  AcessosQtd7 = 7,
  AcessosQtd8 = 8,
  AcessoLivre = 9,
};

// The date argument of the clock-setting commands.
struct Vazio {};  // an empty value: reads as 30 December 1899, which cannot be sent (error 5)
struct Nulo {};   // a null: error 94
// An empty value, a null, a local date-time, an automation date serial (days
// since 30 December 1899, the fraction the time of day), or text.
//
// A local date-time of any value is taken exactly: a year outside 2000..2159
// (however far, local_seconds::min() and max() included) is error 5. A
// serial that is NaN is 13; one outside the years 100 to 9999 (the
// infinities included) is 6. An integer (int, long, long long, int64_t) is
// the serial of that whole day at 00:00, exactly as the equal double:
// rtAtualizaData(1, 45123) sets 16 July 2023, 00:00:00.
//
// Text, blanks around it ignored, is tried in this order:
//   1. the host's regional forms, from the environment's LC_TIME (LC_ALL,
//      LC_TIME, LANG): short date and time ("%x %X"), short date and
//      hours:minutes ("%x %H:%M"), short date alone, time alone. In a
//      "%d-%m-%y" locale 16-07-23 is 16 July 2023. A year of one or two
//      digits, whether the locale writes %y or %Y, is 2000 to 2029 for 00 to
//      29 and 1930 to 1999 for 30 to 99 (those fail with 5 when sent): in
//      pt_BR 16/07/23 is 16 July 2023, in en_US 7/16/30 is 16 July 1930. A
//      year of three or four digits is taken as written.
//   2. ISO 8601: 2023-07-16, 2023-07-16T08:30, 2023-07-16 08:30:00 (T or a
//      blank between date and time), seconds with a fraction (dropped), and
//      after a time Z or an offset (+02:00, -0300, +05), in which case the
//      instant is converted to the host's local time; 08:30 and 08:30:00
//      alone (dated 30 December 1899, so not sendable).
// Anything else is 13; a text holding a NUL byte is 5; a text of more than
// 256 bytes is 13 without being parsed. The locale is looked up once per
// thread and per environment, not at every parse.
using DataHora = std::variant<Vazio, Nulo, std::chrono::local_seconds, double, int64_t, std::string>;

// One instance per serial line. Not copyable, not movable. An instance belongs
// to the thread that created it: a call from any other thread raises
// RuntimeError 8102 (errc::WrongThread). A command started while the same
// instance waits for a reply (from the host's posted work or timers, which
// run inside the wait) raises RuntimeError 8101 (errc::CommandInProgress)
// before anything is sent; commands on other instances may run there.
class VORN_API cVornDll {
 public:
  // Uses the system's serial ports (/dev/ttyS<N-1> for port N, or a device path).
  cVornDll();
  // Uses the given serial device (a test double, another backend). Raises
  // Error (errc::InvalidArgument) for a null device.
  explicit cVornDll(std::unique_ptr<SerialDevice> device);
  ~cVornDll();
  cVornDll(const cVornDll&) = delete;
  cVornDll& operator=(const cVornDll&) = delete;

  // --- Line control -------------------------------------------------------
  // Configures and opens port N (/dev/ttyS<N-1>), closing an open port first.
  // Returns false on any failure, whose cause lastOpenError() keeps; raises
  // only for a call from another thread.
  bool InitComPort(int32_t Port, int32_t BaudRate, const std::string& Parity, int32_t ByteSize,
                   const std::string& StopBit);
  // The same for a device path (/dev/ttyUSB0, /dev/serial/by-id/...), or a
  // serial device server on the network: tcp://HOST:PORT (raw TCP, the
  // server's line settings) or rfc2217://HOST:PORT (Telnet COM-PORT-OPTION:
  // the settings given, DTR and RTS through it). See makeSystemSerialDevice.
  bool InitComPort(const std::string& Dispositivo, int32_t BaudRate, const std::string& Parity, int32_t ByteSize,
                   const std::string& StopBit);
  // Why the last InitComPort returned false: 8002 no such port, 8005 busy,
  // 8008 permission denied, 8009 not a serial device, 8003 settings refused,
  // 8004 anything else, 8101 a command is waiting. Number 0 after a success.
  OpenError lastOpenError() const;
  // Whether the port is open, as the device reports it.
  bool PortOpen();
  // Closes the port if it is open.
  void ClosePort();
  // 0: plain line, DTR switched on now; 1: half-duplex line, DTR on only while
  // sending; any other value: DTR never touched.
  void setTipoComunicacao(int32_t Tipo);
  // Guard times in ms before and after sending on a line of type 1; with
  // DirectionControl::KernelRs485, the driver's delays before and after send.
  void setTempoDTR(int32_t Tx, int32_t Rx);
  // (Extension) Which line switches the direction of a half-duplex line:
  //   Dtr (default)  DTR, by the type-1 sequence of setTipoComunicacao(1)
  //   Rts            RTS, by the same sequence, at the same moments
  //   KernelRs485    the driver's own RS-485 mode (TIOCSRS485): the UART
  //                  drives RTS while sending, with the setTempoDTR times as
  //                  its delays; no sequence of ours, whatever the link type
  // setTipoComunicacao keeps its values and meanings. KernelRs485 on an open
  // port whose driver has no RS-485 mode (a pseudo-terminal, a network line)
  // raises DeviceError 8007 (errc::LineControlFailed) and changes nothing;
  // chosen while the port is closed, it is applied by InitComPort, which then
  // fails with 8007. Leaving KernelRs485 turns the mode off; closing the port
  // restores what the driver had. RuntimeError 5 for an unknown value.
  void setDirectionControl(DirectionControl d);
  // (Extension) For a line that gives back what we send (an RS-485 converter
  // that echoes, on any link type): after each write, the same number of
  // bytes received first are compared with the frame and dropped. Other bytes
  // there are a collision with another sender: counted in
  // lastExchange().collisions, and the attempt fails as a line failure (the
  // next attempt follows; on the last, end Collision and the entry is
  // Aguardando). An echo that never comes lets the attempt time out. Off (the
  // default): a copy of our frame in the receive guard of a type-1 line is
  // dropped, and nothing else is.
  void setEchoSuppression(bool on);
  // (Extension) Whether to ask a USB adapter's driver for its low-latency
  // mode (ASYNC_LOW_LATENCY) at InitComPort: on by default. Without it, the
  // common FTDI chips hold received bytes up to their latency timer (16 ms),
  // which adds to every exchange. Drivers and pseudo-terminals that refuse
  // are tolerated; ClosePort restores what the driver had. Turned off on an
  // open port, the driver gets back what it had before.
  void setLowLatency(bool on);
  DirectionControl directionControl() const;

  // --- Clock table --------------------------------------------------------
  // Outcome of the last exchange with clock Relogio. Raises RuntimeError 9
  // outside 0..32.
  EnResposta chegaramDadosRelogio(int32_t Relogio);
  // Payload digits of the last valid reply; returns the entry to Aguardando.
  // Raises RuntimeError 9 outside 0..32.
  std::string getDadosRelogio(int32_t Relogio);
  // The same digits, leaving the entry as it is (an extension: a caller that
  // sizes a buffer first reads them twice).
  std::string peekData(int32_t Relogio) const;
  // Classification of the last valid reply. Raises RuntimeError 9 outside 0..32.
  FuncaoRelogio getFuncaoRelogio(int32_t Relogio);

  // --- Holiday list (kept here, sent by baAtualizaFeriados) ---------------
  // Empties the holiday list (sends nothing).
  void ResetaFeriados();
  // Appends a holiday; RuntimeError 9 when 31 are already listed.
  void IncluiFeriado(int32_t Dia, int32_t Mes);

  // --- Exchange settings and report (extensions) ----------------------------
  // Attempts and reply time-out for every later command of `kind`.
  void setExchangeOptions(ExchangeKind kind, const ExchangeOptions& options);
  // Attempts and reply time-out for the next command only (over the kind's).
  void setNextExchangeOptions(const ExchangeOptions& options);
  // What the last command's exchange did on the line.
  ExchangeReport lastExchange() const;
  // What has been learnt of the open line's latency (reset at each open).
  LineLatency lineLatency() const;
  // Waits, sending nothing, as long as the next command to clock Relogio
  // would before its write: while a late window is open after a command to
  // it gave up, or, after its "no record left", until its own answer would
  // have begun; a frame under way is let finish. Returns the frames of the
  // clock that arrived since the last command (late ones and copies), which
  // the next command's report counts too. RuntimeError 9 outside 0..32,
  // 8101 while a command waits; DeviceError when the port is closed or the
  // line goes away meanwhile.
  int32_t awaitQuiet(int32_t Relogio);
  // A mark of what the line has carried for clock Relogio: it moves with
  // each frame written to the clock and each frame of it received (an
  // answer, a late frame, a copy, during another clock's command too), with
  // each sign of damage on the line (bytes that make no valid frame, a
  // collision) and at each open, and never comes back, on any instance.
  // Two equal marks: nothing went to the clock and nothing came of it in
  // between, as far as the line could see. Reads what has arrived first.
  // RuntimeError 9 outside 0..32, 8101 while a command waits.
  uint64_t lineMark(int32_t Relogio);
  // The reply time-out in force: what the next command of a kind with no
  // time-out of its own starts from (the learnt allowance comes on top).
  // 200 ms from construction; each online command sets it (400 ms after a
  // card command, 2000 ms after rtLimpaListaControle).
  int32_t replyTimeoutInForce() const;
  // Puts a time-out read with replyTimeoutInForce back in force: a host that
  // sends a command for someone else between its own keeps its own timing.
  // Raises Error (errc::InvalidArgument) below 1.
  void setReplyTimeoutInForce(int32_t ms);

  // Every command below raises RuntimeError 5 or 6 for an argument it cannot
  // encode (nothing is sent then), DeviceError when the port is closed, and
  // DeviceError 8010 (errc::LineLost) when the line goes away during the
  // command (the remaining attempts are skipped, the clock table is left as it
  // was).

  // Digit fields take exactly their number of characters '0'-'9': a card
  // number (Cartao) 16, a password (Senha) 6, an alternate code
  // (CodAlternativo) 6, an actuation time (tempoAcionamento) 4, with leading
  // zeros where needed. Another length, any other character or a NUL is
  // RuntimeError 5 naming the field, and nothing is sent. Hours, minutes,
  // days and months of the schedule, siren, counter, daylight-saving and
  // holiday frames are two digits each: 0..99, else 5.

  // --- Online commands (carried out at once) -------------------------------
  // Puts a card (16 digits) with its password (6 digits) into the control list.
  void rtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha);
  // Takes a card (16 digits) out of the control list.
  void rtRetiraCartao(int32_t Relogio, const std::string& Cartao);
  // Empties the control list. Leaves a 2000 ms reply time-out in force.
  void rtLimpaListaControle(int32_t Relogio);
  // Sets the clock: Data omitted is the present local time. Raises 13 for
  // text that is no date, 94 for Nulo, 5 for a year outside 2000..2159 or a
  // text holding a NUL (see DataHora for the forms accepted).
  void rtAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data = std::nullopt);
  // Tells the terminal which actuator it drives (sent as a plain byte).
  void rtTipoAcionamento(int32_t Relogio, EnTipoAcionamento tipoAcionamento);
  // Collects the next record, leaving it in the terminal.
  void rtColetaMantendo(int32_t Relogio);
  // Collects the next record and has the terminal remove it (one attempt).
  void rtColetaEliminando(int32_t Relogio);
  // Shows a 16-character text, padded with blanks or cut. Only the first 16
  // characters are read: a UTF-8 sequence up to U+00FF is one byte, a byte
  // that starts no UTF-8 sequence is taken as itself (ISO-8859-1). Raises 5
  // for a character above U+00FF or a NUL among those 16.
  void rtEnviaMsg(int32_t Relogio, const std::string& msgDisplay);
  // Orders a release; the password (6 digits) goes with LiberaAcessoComSenha,
  // the card (16 digits) with LiberaAcessoRespNumCartao, the direction unless
  // NaoLibera. An omitted or empty password or card sends no field; one the
  // release kind ignores is not sent nor checked.
  void rtEnviaLiberacao(int32_t Relogio, EnTipoLiberacao TipoLiberacao,
                        const std::optional<std::string>& Senha = std::nullopt,
                        const std::optional<std::string>& Cartao = std::nullopt,
                        std::optional<EnDirecao> Direcao = std::nullopt);
  // Makes the terminal beep. Raises 5 for a value outside 0..255.
  void rtEnviaSinalSonoro(int32_t Relogio, EnSinalSonoro SinalSonoro);
  // Sets how a violation is signalled at the entrance and at the exit.
  void rtTipoViolacao(int32_t Relogio, EnViolacao ViolacaoEntrada, EnViolacao ViolacaoSaida);
  // Sets the access parameters; DigitosDoCartao goes as a plain byte.
  void rtParametros(int32_t Relogio, EnLibEntradaSaida tipoLiberacaoEntrada, EnLibEntradaSaida tipoLiberacaoSaida,
                    EnHabilitar ConsultaPorSenha, EnHabilitar ConsultaPorMestre, EnPermissoesLocais PermissoesLocais,
                    int32_t DigitosDoCartao);
  // Asks the terminal to read numeroDigitos digits from its keypad.
  void rtLerTeclado(int32_t Relogio, EnFinalizador Finalizador, EnMascara Mascara, int32_t numeroDigitos);

  // --- Programming commands (stored by the terminal) -----------------------
  // These run with the reply time-out the last online command left in force.
  // Programs a card (16 digits) with its access limit, message number and
  // working-day schedule code. The message number goes in the high half of a
  // byte (times 16, with 32-bit wrap-around): 0..15 fit; a value whose
  // shifted form is not 0..255 raises 5.
  void baInsereCartao(int32_t Relogio, const std::string& Cartao, EnLimite Limite, int32_t NumeroMsg, int32_t Jornada);
  // Removes a programmed card (16 digits).
  void baRetiraCartao(int32_t Relogio, const std::string& Cartao);
  // Clears a programmed list in the terminal (not this component's holidays).
  void baLimpaProgramacao(int32_t Relogio, TipoLista Lista);
  // Sends the holiday list (30 entries) kept by IncluiFeriado; a day or month
  // of those outside 0..99 is error 5 then.
  void baAtualizaFeriados(int32_t Relogio);
  // Programs the clock; the same frame and errors as rtAtualizaData.
  void baAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data = std::nullopt);
  // Stores display message msgNumero (16 characters, read as by rtEnviaMsg).
  void baProgramaMsg(int32_t Relogio, EnMensagem msgNumero, const std::string& msgDisplay);
  // Programs the actuator type (packed BCD) and its time (tempoAcionamento),
  // exactly four digits.
  void baProgramaAcionamento(int32_t Relogio, EnTipoAcionamento Tipo, const std::string& tempoAcionamento);
  // Programs a shift: four windows from iHora:iMinuto to fHora:fMinuto, each
  // value two digits (0..99).
  void baAlteraTurno(int32_t Relogio, int32_t Codigo, int32_t iHora1, int32_t iMinuto1, int32_t fHora1,
                     int32_t fMinuto1, int32_t iHora2, int32_t iMinuto2, int32_t fHora2, int32_t fMinuto2,
                     int32_t iHora3, int32_t iMinuto3, int32_t fHora3, int32_t fMinuto3, int32_t iHora4,
                     int32_t iMinuto4, int32_t fHora4, int32_t fMinuto4);
  // Programs a siren entry: time, output, duration, and whether it rings on
  // each weekday (Ligado: it rings). The hour and minute are two digits each
  // (0..99). The type and the days travel in pairs as one byte each (first
  // times 16 plus second): a pair that does not make 0..255 raises 5.
  void baProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque, EnTipoSirene Tipo,
                        int32_t Duracao, EnToqueSirene Segunda, EnToqueSirene Terca, EnToqueSirene Quarta,
                        EnToqueSirene Quinta, EnToqueSirene Sexta, EnToqueSirene Sabado, EnToqueSirene Domingo);
  // Clears the terminal's record buffer.
  void baLimpaBufferColeta(int32_t Relogio);
  // Saves the collection pointer.
  void baSalvaPonteiroColeta(int32_t Relogio);
  // Restores the saved collection pointer.
  void baRestauraPonteiroColeta(int32_t Relogio);
  // Collects the next record and has the terminal remove it (one attempt).
  void baColetaEliminando(int32_t Relogio);
  // Collects the next record, leaving it in the terminal.
  void baColetaMantendo(int32_t Relogio);
  // Programs a working-day schedule: a code for each day, Monday to Sunday.
  void baAlteraJornada(int32_t Relogio, int32_t Codigo, int32_t Segunda, int32_t Terca, int32_t Quarta, int32_t Quinta,
                       int32_t Sexta, int32_t Sabado, int32_t Domingo);
  // Ties an alternate code (6 digits) to a card (16 digits).
  void baInsereCodAlternativo(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao);
  // Removes an alternate code (6 digits).
  void baRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo);
  // Starts a backup in the terminal.
  void baIniciaBackUp(int32_t Relogio);
  // Programs the access counter's time of day (two digits each, 0..99).
  void baProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto);
  // Amostragem: one byte, 0..255 (error 5 otherwise).
  void baProgramaAmostragem(int32_t Relogio, int32_t Amostragem);
  // Programs the daylight-saving period, from day/month to day/month (two
  // digits each, 0..99).
  void baProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim, int32_t mesFim);
  // Asks for the terminal's status; the payload digits are read with
  // getDadosRelogio.
  void baSolicitaStatus(int32_t Relogio);

 private:
  struct State;
  std::unique_ptr<State> d_;
};

}  // namespace vorn
