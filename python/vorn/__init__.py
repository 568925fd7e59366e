"""vorn for Python: drive time-clock and access-control terminals on a serial
line through the library's C interface (ctypes; no compiled extension).

    import vorn
    with vorn.Vorn() as line:
        line.InitComPort("/dev/ttyUSB0", 9600, "N", 8, "1")
        line.baColetaEliminando(5)
        if line.chegaramDadosRelogio(5) == vorn.EnResposta.OK:
            print(line.getFuncaoRelogio(5), line.getDadosRelogio(5))

Errors raise VornRuntimeError (numbers 5, 6, 9, 13, 94; 8101 a command while
this instance waits, 8102 a call from another thread) or VornDeviceError (8001
to 8010; 8010 the line was lost during the command); `.number` holds the
number. InitComPort returns False for a port that did not open, and
lastOpenError() says why. A terminal that does not answer
is not an error: read the clock table.

Arguments are checked before they reach the library: an integer that does
not fit the 32-bit C type raises OverflowError (it would otherwise wrap and
address another clock), a value of the wrong type raises TypeError (a card
is text, not a number nor a list), and text holding a NUL character raises
VornRuntimeError 5. Digit fields take exactly their digits (a card 16, a
password 6, an alternate code 6, an actuation time 4); the library refuses
anything else with error 5, before anything is sent.

An instance belongs to the thread that created it: call it from that thread
only (the library runs its waits and events on the creating thread).

The shared library is found through the VORN_LIBRARY environment variable,
then the system's library path.
"""

__version__ = "0.2.0"

import ctypes
import ctypes.util
import datetime as _dt
import enum
import math
import operator
import os

__all__ = [
    "Vorn", "VornError", "VornRuntimeError", "VornDeviceError", "EMPTY", "NULL", "version",
    "EnResposta", "FuncaoRelogio", "EnTipoAcionamento", "EnTipoAcinamento", "EnTipoLiberacao", "EnDirecao", "EnSinalSonoro",
    "EnViolacao", "EnLibEntradaSaida", "EnHabilitar", "EnPermissoesLocais", "EnFinalizador", "EnMascara",
    "TipoLista", "EnMensagem", "EnToqueSirene", "EnTipoSirene", "EnLimite",
]


class EnResposta(enum.IntEnum):
    Aguardando = 0
    OK = 1
    Erro = 2


class FuncaoRelogio(enum.IntEnum):
    MensagemStatus = 0
    MensagemNaoTemDados = 1
    MensagemTemDados = 2
    MensagemOK = 3
    MensagemErro = 4
    MensagemDesconhecida = 5


class EnTipoAcionamento(enum.IntEnum):
    SemAcionamento = 0
    FechaduraSemSensor = 2
    FechaduraComSensor = 7
    CatracaDeEntrada = 8
    CatracaDeSaida = 9
    CatracaBidirecionalDepSensor = 10
    CatracaEntradaSaidaLivre = 11
    CatracaBidirecionalIndepSensor = 13
    CatracaCofre3Leitores = 15
    CatracaCofre2Leitores = 16
    FechaduraDuplaSemSensor = 17


# The earlier spelling, kept so that existing hosts run.
EnTipoAcinamento = EnTipoAcionamento


class EnTipoLiberacao(enum.IntEnum):
    NaoLiberaAcesso = 0
    LiberaAcesso = 1
    LiberaAcessoComSenha = 2
    LiberaAcessoRespNumCartao = 3


class EnDirecao(enum.IntEnum):
    NaoLibera = -1
    LiberaEntrada = 0
    LiberaSaida = 1
    LiberaAmbos = 2


class EnSinalSonoro(enum.IntEnum):
    AcessoLiberado = 0
    AcessoNegado = 1
    Atencao = 2
    Alarme = 3
    LeituraOK = 4
    Silencio = 5


class EnViolacao(enum.IntEnum):
    NaoSinaliza = 0
    SonoroInterno = 1
    AcionamentoSirene = 2
    SonoroInternoSirene = 3


class EnLibEntradaSaida(enum.IntEnum):
    LiberaTodosCartoes = 0
    BloqueiaTodosCartoes = 1
    ConsultaListaCartao = 2
    ConsultaListaCartaoSenha = 4


class EnHabilitar(enum.IntEnum):
    Desabilitada = 0
    Habilitada = 1


class EnPermissoesLocais(enum.IntEnum):
    ListaPermissoes = 0
    ListaBloqueios = 1


class EnFinalizador(enum.IntEnum):
    SemFinalizador = 0
    FinalizadorEnter = 1


class EnMascara(enum.IntEnum):
    SemMascara = 0
    ZerosEsquerda = 1
    Senha = 2


class TipoLista(enum.IntEnum):
    Todas = 0
    CartoesCodAlternativo = 1
    CodAlternativo = 2
    Feriados = 3
    Turnos = 4
    Jornadas = 5
    MensagensFuncoes = 6
    Sirene = 7


EnMensagem = enum.IntEnum("EnMensagem", [
    ("Padrao", 0), ("MsgUsuario1", 1), ("MsgUsuario2", 2), ("MsgUsuario3", 3), ("MsgUsuario4", 4),
    ("MsgUsuario5", 5), ("MsgUsuario6", 6), ("MsgUsuario7", 7), ("BloqueioInstalacao", 8), ("BloqueioVia", 9),
    ("BloqueioLista", 10), ("BloqueioHorario", 11), ("BloqueioSabado", 12), ("BloqueioDomingo", 13),
    ("BloqueioContadorAcesso", 14), ("Entrada", 15), ("Saida", 16), ("SemAcesso", 17), ("Sorteio", 18),
    ("SenhaInvalida", 19), ("BloqueioReentrada", 20), ("AcessoPermitido", 21),
] + [("Funcao%02d" % i, 80 + i) for i in range(20)])


class EnToqueSirene(enum.IntEnum):
    Ligado = 0
    Desligado = 1


class EnTipoSirene(enum.IntEnum):
    Interno = 0
    Externo = 1
    Auxiliar = 2


class EnLimite(enum.IntEnum):
    AcessoNaoPermitido = 0
    AcessosQtd1 = 1
    AcessosQtd2 = 2
    AcessosQtd3 = 3
    AcessosQtd4 = 4
    AcessosQtd5 = 5
    AcessosQtd6 = 6
    AcessosQtd7 = 7
    AcessosQtd8 = 8
    AcessoLivre = 9


class VornError(Exception):
    """An error of the library; `number` is its number."""

    def __init__(self, number, message):
        super().__init__("error %d: %s" % (number, message))
        self.number = number
        self.message = message


class VornRuntimeError(VornError):
    """A value that cannot be encoded (5, 6), an address outside 0..32 or a 32nd holiday (9), a date that is no
    date (13) or null (94). Raised before anything is sent."""


class VornDeviceError(VornError):
    """The serial device: a closed, missing or busy port (8001 to 8007)."""


class _Marca:
    def __init__(self, nome):
        self._nome = nome

    def __repr__(self):
        return "vorn." + self._nome


EMPTY = _Marca("EMPTY")  # an empty date: 30 December 1899, which fails with 5
NULL = _Marca("NULL")    # a null date: fails with 94


class _Data(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("local_seconds", ctypes.c_int64), ("serial", ctypes.c_double),
                ("text", ctypes.c_char_p)]


def _carrega():
    caminho = os.environ.get("VORN_LIBRARY") or ctypes.util.find_library("vorn") or "libvorn.so.0"
    return ctypes.CDLL(caminho)


_lib = _carrega()
_H = ctypes.c_void_p
_I = ctypes.c_int32
_S = ctypes.c_char_p
_P = ctypes.POINTER

_ASSINATURAS = {
    "vorn_new": ([], _H),
    "vorn_free": ([_H], None),
    "vorn_last_error_message": ([_H], _S),
    "vorn_version": ([], _S),
    "vorn_runFor": ([_I], ctypes.c_int),
    "vorn_InitComPort": ([_H, _I, _I, _S, _I, _S], ctypes.c_int),
    "vorn_InitComPortDevice": ([_H, _S, _I, _S, _I, _S], ctypes.c_int),
    "vorn_PortOpen": ([_H, _P(ctypes.c_int)], ctypes.c_int),
    "vorn_chegaramDadosRelogio": ([_H, _I, _P(_I)], ctypes.c_int),
    "vorn_getDadosRelogio": ([_H, _I, ctypes.c_char_p, ctypes.c_size_t, _P(ctypes.c_size_t)], ctypes.c_int),
    "vorn_getFuncaoRelogio": ([_H, _I, _P(_I)], ctypes.c_int),
    "vorn_commands": ([], _S),
}
# The functions that are not commands: the handle, then 32-bit integers.
_LINHA = {"ClosePort": "", "setTipoComunicacao": "i", "setTempoDTR": "ii", "ResetaFeriados": "", "IncluiFeriado": "ii",
          "setDirectionControl": "i", "setEchoSuppression": "i", "setLowLatency": "i"}
# setDirectionControl's values.
DIRECTION_DTR, DIRECTION_RTS, DIRECTION_KERNEL_RS485 = 0, 1, 2
# C types of the argument letters of vorn_commands().
_TIPO_C = {"i": _I, "s": _S, "t": _S, "o": _S, "d": _P(_Data), "n": _P(_I), "7": _P(_I), "F": _P(_I)}
_lib.vorn_commands.argtypes = []
_lib.vorn_commands.restype = _S
# The commands, from the library's command table: name -> argument letters.
COMMANDS = dict(linha.split(" ") for linha in _lib.vorn_commands().decode().splitlines())
# Those of integers and texts only get a generic method; the others (dates,
# optional and grouped arguments) are written out in Vorn below.
_SIMPLES = dict(_LINHA)
_SIMPLES.update({n: t for n, t in COMMANDS.items() if set(t) <= set("ist")})
for _nome, _tipos in _LINHA.items():
    _ASSINATURAS["vorn_" + _nome] = ([_H] + [_I] * len(_tipos), ctypes.c_int)
for _nome, _tipos in COMMANDS.items():
    _ASSINATURAS["vorn_" + _nome] = ([_H] + [_TIPO_C[t] for t in _tipos], ctypes.c_int)
for _nome, (_args, _res) in _ASSINATURAS.items():
    _f = getattr(_lib, _nome)
    _f.argtypes = _args
    _f.restype = _res


def version():
    """The loaded library's version, as "major.minor.patch"."""
    return _lib.vorn_version().decode()


_MENOR_I32 = -2 ** 31
_MAIOR_I32 = 2 ** 31 - 1


def _inteiro(valor, nome="argument"):
    """`valor` as a 32-bit C integer: TypeError for what is not an integer (a float, a text), OverflowError for one
    that does not fit, where ctypes would silently keep the low 32 bits."""
    if isinstance(valor, bool):
        raise TypeError("%s must be an integer, not bool" % nome)
    try:
        v = operator.index(valor)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (nome, type(valor).__name__)) from None
    if not _MENOR_I32 <= v <= _MAIOR_I32:
        raise OverflowError("%s %d does not fit a 32-bit integer (%d to %d)" % (nome, v, _MENOR_I32, _MAIOR_I32))
    return v


def _sem_nul(b, nome):
    if b"\0" in b:
        raise VornRuntimeError(5, "invalid argument: %s holds a NUL character" % nome)
    return b


def _texto(s, nome="text"):
    """Text for the C interface: str (sent as UTF-8) or bytes. None stays None: the library answers error 5 where the
    text is required and takes it as omitted where it is optional."""
    if s is None:
        return None
    if isinstance(s, str):
        return _sem_nul(s.encode("utf-8", "surrogateescape"), nome)
    if isinstance(s, (bytes, bytearray)):
        return _sem_nul(bytes(s), nome)
    raise TypeError("%s must be str or bytes, not %s" % (nome, type(s).__name__))


def _exibido(s, nome="msgDisplay"):
    """Display text: only the 16 characters the library reads are passed (and checked for NUL), however long the
    text. A byte that starts no UTF-8 sequence counts as one character, as the library counts it."""
    if isinstance(s, str):
        s = s[:16]
    elif isinstance(s, (bytes, bytearray)):
        # 16 characters are at most 64 bytes; each bad byte decodes to one escape and back to itself.
        s = bytes(s[:64]).decode("utf-8", "surrogateescape")[:16].encode("utf-8", "surrogateescape")
    return _texto(s, nome)


def _data(valor):
    if valor is None:
        return None
    d = _Data()
    if valor is EMPTY:
        d.kind = 0
    elif valor is NULL:
        d.kind = 1
    elif isinstance(valor, (_dt.datetime, _dt.date)):
        if isinstance(valor, _dt.datetime):
            if valor.tzinfo is not None:
                valor = valor.astimezone().replace(tzinfo=None)
        else:
            valor = _dt.datetime(valor.year, valor.month, valor.day)
        d.kind = 2
        d.local_seconds = int((valor.replace(microsecond=0) - _dt.datetime(1970, 1, 1)).total_seconds())
    elif isinstance(valor, (int, float)) and not isinstance(valor, bool):
        # An int is the serial of that whole day, exact in a double over the whole serial range; one too large
        # for a double lies outside that range as infinity does (error 6), rather than overflowing here.
        d.kind = 3
        try:
            d.serial = float(valor)
        except OverflowError:
            d.serial = math.inf if valor > 0 else -math.inf
    elif isinstance(valor, (str, bytes, bytearray)):
        d.kind = 4
        d.text = _texto(valor, "the date text (Data)")
    else:
        raise TypeError("a date is a datetime, a date, a serial number, text, vorn.EMPTY or vorn.NULL")
    return ctypes.byref(d)


def _inteiros(valores, n):
    if len(valores) != n:
        raise TypeError("%d values expected, got %d" % (n, len(valores)))
    return (_I * n)(*[_inteiro(v, "value %d" % (i + 1)) for i, v in enumerate(valores)])


class Vorn:
    """One serial line and the terminals on it (the C++ class vorn::cVornDll).

    An instance belongs to the thread that created it: use it, and close it, from that thread only."""

    def __init__(self):
        self._h = _lib.vorn_new()
        if not self._h:
            raise MemoryError("vorn_new failed")

    def close(self):
        """Releases the instance and closes its port."""
        if self._h:
            _lib.vorn_free(self._h)
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _chama(self, nome, *args):
        if not self._h:
            raise VornError(5, "the instance is closed")
        rc = getattr(_lib, "vorn_" + nome)(self._h, *args)
        if rc:
            msg = (_lib.vorn_last_error_message(self._h) or b"").decode("utf-8", "replace")
            raise (VornDeviceError if 8000 <= rc < 9000 else VornRuntimeError)(rc, msg)

    # --- Line control
    def InitComPort(self, Port, BaudRate, Parity, ByteSize, StopBit):
        """Opens port N (/dev/ttyS<N-1>) or a device path; True when it opened.

        When it did not, lastOpenError() holds why, as a VornDeviceError:
        8002 no such port, 8005 busy, 8008 permission denied (the dialout
        group), 8009 not a serial device, 8003 settings refused."""
        self._abertura = None
        try:
            args = (_inteiro(BaudRate, "BaudRate"), _texto(Parity, "Parity"), _inteiro(ByteSize, "ByteSize"),
                    _texto(StopBit, "StopBit"))
            if isinstance(Port, (str, bytes)):
                self._chama("InitComPortDevice", _texto(Port, "Port"), *args)
            else:
                self._chama("InitComPort", _inteiro(Port, "Port"), *args)
        except VornDeviceError as e:
            self._abertura = e
            return False
        return True

    def lastOpenError(self):
        """Why the last InitComPort returned False (a VornDeviceError), or None."""
        return getattr(self, "_abertura", None)

    def PortOpen(self):
        aberta = ctypes.c_int(0)
        self._chama("PortOpen", ctypes.byref(aberta))
        return bool(aberta.value)

    def runFor(self, milliseconds):
        """Runs the event loop a while, so that late bytes and timers are delivered."""
        _lib.vorn_runFor(_inteiro(milliseconds, "milliseconds"))

    # --- Clock table
    def chegaramDadosRelogio(self, Relogio):
        r = _I(0)
        self._chama("chegaramDadosRelogio", _inteiro(Relogio, "Relogio"), ctypes.byref(r))
        return EnResposta(r.value)

    def getDadosRelogio(self, Relogio):
        n = ctypes.c_size_t(0)
        Relogio = _inteiro(Relogio, "Relogio")
        self._chama("getDadosRelogio", Relogio, None, 0, ctypes.byref(n))
        buf = ctypes.create_string_buffer(n.value + 1)
        self._chama("getDadosRelogio", Relogio, buf, n.value + 1, ctypes.byref(n))
        return buf.value.decode("latin-1")

    def getFuncaoRelogio(self, Relogio):
        f = _I(0)
        self._chama("getFuncaoRelogio", _inteiro(Relogio, "Relogio"), ctypes.byref(f))
        return FuncaoRelogio(f.value)

    # --- Commands with optional or grouped arguments
    def rtAtualizaData(self, Relogio, Data=None):
        self._chama("rtAtualizaData", _inteiro(Relogio, "Relogio"), _data(Data))

    def baAtualizaData(self, Relogio, Data=None):
        self._chama("baAtualizaData", _inteiro(Relogio, "Relogio"), _data(Data))

    def rtEnviaLiberacao(self, Relogio, TipoLiberacao, Senha=None, Cartao=None, Direcao=None):
        direcao = None if Direcao is None else ctypes.byref(_I(_inteiro(Direcao, "Direcao")))
        self._chama("rtEnviaLiberacao", _inteiro(Relogio, "Relogio"), _inteiro(TipoLiberacao, "TipoLiberacao"),
                    _texto(Senha, "Senha"), _texto(Cartao, "Cartao"), direcao)

    def baAlteraTurno(self, Relogio, Codigo, *horas):
        """The 16 values iHora1, iMinuto1, fHora1, fMinuto1, ... fMinuto4."""
        self._chama("baAlteraTurno", _inteiro(Relogio, "Relogio"), _inteiro(Codigo, "Codigo"), _inteiros(horas, 16))

    def baProgramaSirene(self, Relogio, Codigo, horaToque, minutoToque, Tipo, Duracao, Segunda, Terca, Quarta,
                         Quinta, Sexta, Sabado, Domingo):
        dias = _inteiros([Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo], 7)
        outros = [_inteiro(v, n) for v, n in ((Relogio, "Relogio"), (Codigo, "Codigo"), (horaToque, "horaToque"),
                                               (minutoToque, "minutoToque"), (Tipo, "Tipo"), (Duracao, "Duracao"))]
        self._chama("baProgramaSirene", *outros, dias)

    def baAlteraJornada(self, Relogio, Codigo, Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo):
        dias = _inteiros([Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo], 7)
        self._chama("baAlteraJornada", _inteiro(Relogio, "Relogio"), _inteiro(Codigo, "Codigo"), dias)


def _metodo(nome, tipos):
    def chama(self, *args):
        if len(args) != len(tipos):
            raise TypeError("%s takes %d arguments, got %d" % (nome, len(tipos), len(args)))
        conversao = {"i": _inteiro, "s": _texto, "t": _exibido}
        convertidos = [conversao[t](a, "argument %d of %s" % (i + 1, nome)) for i, (a, t) in enumerate(zip(args, tipos))]
        self._chama(nome, *convertidos)

    chama.__name__ = nome
    chama.__doc__ = ("Calls vorn_%s of the C interface, on the thread that created the instance. Integers must fit "
                     "32 bits (else OverflowError), texts are str or bytes (else TypeError)." % nome)
    return chama


for _nome, _tipos in _SIMPLES.items():
    setattr(Vorn, _nome, _metodo(_nome, _tipos))
