"""vorn for Python: drive time-clock and access-control terminals on a serial
line through the library's C interface (ctypes; no compiled extension).

    import vorn
    with vorn.Line() as line:
        if not line.InitComPort("/dev/ttyUSB0", 9600, "N", 8, "1"):
            raise SystemExit(line.lastOpenError())
        line.baSolicitaStatus(Relogio=5)
        if line.chegaramDadosRelogio(5) == vorn.EnResposta.OK:
            print(line.getFuncaoRelogio(5), line.getDadosRelogio(5))

To collect every record without losing one, use Line.collect (the library's
collection engine): each record goes to a sink that makes it durable before
it returns.

Errors raise what the library raised, by kind: VornRuntimeError (numbers 5,
6, 9, 13, 94 for an argument; 8101 a command while this instance waits, 8102
a call from another thread) or VornDeviceError (8001 to 8010; 8010 the line
was lost during the command); `.number` holds the number. InitComPort
returns False for a port that did not open, and lastOpenError() says why. A
terminal that does not answer is not an error: read the clock table.

Every method has its real signature (inspect.signature, help()) and takes
its arguments by name as well; the commands' names, argument names and
documentation come from the library, as do the values of every enumeration
(EnResposta, ..., CollectionEnd).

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
import keyword
import math
import operator
import os

__all__ = [
    "Line", "Vorn", "VornError", "VornRuntimeError", "VornDeviceError", "EMPTY", "NULL", "version",
    "CollectionResult", "PossibleLoss", "RejectedRecord", "ExchangeReport", "LineLatency", "COMMANDS",
    "EnResposta", "FuncaoRelogio", "EnTipoAcionamento", "EnTipoAcinamento", "EnTipoLiberacao", "EnDirecao",
    "EnSinalSonoro", "EnViolacao", "EnLibEntradaSaida", "EnHabilitar", "EnPermissoesLocais", "EnFinalizador", "EnMascara",
    "TipoLista", "EnMensagem", "EnToqueSirene", "EnTipoSirene", "EnLimite", "ModemLine", "DirectionControl",
    "ExchangeKind", "ExchangeEnd", "CollectionMode", "LossCause", "RejectReason", "CollectionEnd",
]


class VornError(Exception):
    """An error of the library; `number` is its number."""

    def __init__(self, number, message):
        super().__init__("error %d: %s" % (number, message))
        self.number = number
        self.message = message


class VornRuntimeError(VornError):
    """A value that cannot be encoded (5, 6), an address outside 0..32 or a 32nd holiday (9), a date that is no
    date (13) or null (94); a command while this instance waits for a reply (8101), a call from another thread
    (8102). Raised before anything is sent."""


class VornDeviceError(VornError):
    """The serial device: a closed, missing or busy port (8001 to 8009), or a line lost during a command
    (8010)."""


class _Marker:
    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return "vorn." + self._name


EMPTY = _Marker("EMPTY")  # an empty date: 30 December 1899, which fails with 5
NULL = _Marker("NULL")    # a null date: fails with 94


class _Date(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("local_seconds", ctypes.c_int64), ("serial", ctypes.c_double),
                ("text", ctypes.c_char_p)]


def _load():
    path = os.environ.get("VORN_LIBRARY") or ctypes.util.find_library("vorn") or "libvorn.so.0"
    return ctypes.CDLL(path)


_lib = _load()
_H = ctypes.c_void_p
_I = ctypes.c_int32
_S = ctypes.c_char_p
_P = ctypes.POINTER
_U64 = ctypes.c_uint64
_UNSET = -2 ** 31  # VORN_UNSET: a field left to the library's default


class _ExchangeOptions(ctypes.Structure):
    _fields_ = [("attempts", _I), ("reply_timeout_ms", _I), ("late_window_ms", _I)]


class _LineLatency(ctypes.Structure):
    _fields_ = [("smoothed_us", ctypes.c_int64), ("spread_us", ctypes.c_int64), ("samples", _I),
                ("reply_bound_ms", _I), ("late_window_ms", _I)]


class _ExchangeReport(ctypes.Structure):
    _fields_ = [("clock", _I), ("kind", _I), ("reply_timeout_ms", _I), ("attempts", _I), ("frames_skipped", _I),
                ("echoes_dropped", _I), ("collisions", _I), ("late_frames", _I), ("repeats_dropped", _I),
                ("quiet_wait_ms", _I), ("latency", _LineLatency), ("end", _I), ("elapsed_us", ctypes.c_int64)]


class _PossibleLoss(ctypes.Structure):
    _fields_ = [("index", _U64), ("end", _I), ("frames_skipped", _I), ("cause", _I)]


class _RejectedRecord(ctypes.Structure):
    _fields_ = [("index", _U64), ("digits", _S), ("reason", _I)]


class _CollectResult(ctypes.Structure):
    _fields_ = [("clock", _I), ("mode", _I), ("end", _I), ("stored", _U64), ("reread", _U64),
                ("pointer_behind", _U64), ("checkpoints", _I), ("restores", _I), ("failed_exchanges", _I),
                ("damaged_replies", _I), ("suspects", _I), ("false_ends", _I), ("exchanges", _U64),
                ("end_exchanges", _U64), ("verify_exchanges", _U64), ("late_frames", _I), ("repeats_dropped", _I),
                ("possible_loss_count", ctypes.c_size_t), ("possible_losses", _P(_PossibleLoss)),
                ("rejected_count", ctypes.c_size_t), ("rejected", _P(_RejectedRecord)), ("unstored", _S),
                ("message", _S), ("owner_", ctypes.c_void_p)]


_SINK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _I, _U64, ctypes.c_void_p, ctypes.c_size_t)
_EXCHANGED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, _P(_CollectResult), _P(_ExchangeReport))


class _CollectOptions(ctypes.Structure):
    _fields_ = [("checkpoint_every", _I), ("retries", _I), ("reply_timeout_ms", _I), ("resume", ctypes.c_int),
                ("verify", ctypes.c_int), ("record_digits", _I), ("sequence_offset", _I), ("sequence_length", _I),
                ("stop", _P(ctypes.c_int)), ("exchanged", _EXCHANGED), ("exchanged_user", ctypes.c_void_p)]


_C_SIGNATURES = {
    "vorn_new": ([], _H),
    "vorn_free": ([_H], None),
    "vorn_last_error_message": ([_H], _S),
    "vorn_last_error_kind": ([_H], ctypes.c_int),
    "vorn_version": ([], _S),
    "vorn_runFor": ([_I], ctypes.c_int),
    "vorn_commands": ([], _S),
    "vorn_signatures": ([], _S),
    "vorn_enumerations": ([], _S),
    "vorn_InitComPort": ([_H, _I, _I, _S, _I, _S], ctypes.c_int),
    "vorn_InitComPortDevice": ([_H, _S, _I, _S, _I, _S], ctypes.c_int),
    "vorn_PortOpen": ([_H, _P(ctypes.c_int)], ctypes.c_int),
    "vorn_directionControl": ([_H, _P(_I)], ctypes.c_int),
    "vorn_chegaramDadosRelogio": ([_H, _I, _P(_I)], ctypes.c_int),
    "vorn_getDadosRelogio": ([_H, _I, ctypes.c_char_p, ctypes.c_size_t, _P(ctypes.c_size_t)], ctypes.c_int),
    "vorn_getFuncaoRelogio": ([_H, _I, _P(_I)], ctypes.c_int),
    "vorn_setExchangeOptions": ([_H, _I, _P(_ExchangeOptions)], ctypes.c_int),
    "vorn_setNextExchangeOptions": ([_H, _P(_ExchangeOptions)], ctypes.c_int),
    "vorn_lastExchange": ([_H, _P(_ExchangeReport)], ctypes.c_int),
    "vorn_lineLatency": ([_H, _P(_LineLatency)], ctypes.c_int),
    "vorn_replyTimeoutInForce": ([_H, _P(_I)], ctypes.c_int),
    "vorn_awaitQuiet": ([_H, _I, _P(_I)], ctypes.c_int),
    "vorn_collect_options_init": ([_P(_CollectOptions)], None),
    "vorn_collect": ([_H, _I, _I, _P(_CollectOptions), _SINK, ctypes.c_void_p, _P(_CollectResult)], ctypes.c_int),
    "vorn_collect_result_free": ([_P(_CollectResult)], None),
    "vorn_collect_sink_error": ([_H, _S], None),
}
for _name, (_args, _res) in _C_SIGNATURES.items():
    _f = getattr(_lib, _name)
    _f.argtypes = _args
    _f.restype = _res

# vorn_last_error_kind()'s values.
_DEVICE_ERROR, _RUNTIME_ERROR = 2, 1


def _enumerations():
    """The library's enumerations, as IntEnums named after their C++ types (in the order the library lists
    them)."""
    values = {}
    for line in _lib.vorn_enumerations().decode().splitlines():
        enum_name, name, value = line.split(" ")
        values.setdefault(enum_name, []).append((name, int(value)))
    return {enum_name: enum.IntEnum(enum_name, members, module=__name__) for enum_name, members in values.items()}


_ENUMERATIONS = _enumerations()
# Named here so that editors see them; the values are the library's.
EnResposta = _ENUMERATIONS.pop("EnResposta")
FuncaoRelogio = _ENUMERATIONS.pop("FuncaoRelogio")
EnTipoAcionamento = _ENUMERATIONS.pop("EnTipoAcionamento")
EnTipoLiberacao = _ENUMERATIONS.pop("EnTipoLiberacao")
EnDirecao = _ENUMERATIONS.pop("EnDirecao")
EnSinalSonoro = _ENUMERATIONS.pop("EnSinalSonoro")
EnViolacao = _ENUMERATIONS.pop("EnViolacao")
EnLibEntradaSaida = _ENUMERATIONS.pop("EnLibEntradaSaida")
EnHabilitar = _ENUMERATIONS.pop("EnHabilitar")
EnPermissoesLocais = _ENUMERATIONS.pop("EnPermissoesLocais")
EnFinalizador = _ENUMERATIONS.pop("EnFinalizador")
EnMascara = _ENUMERATIONS.pop("EnMascara")
TipoLista = _ENUMERATIONS.pop("TipoLista")
EnMensagem = _ENUMERATIONS.pop("EnMensagem")
EnToqueSirene = _ENUMERATIONS.pop("EnToqueSirene")
EnTipoSirene = _ENUMERATIONS.pop("EnTipoSirene")
EnLimite = _ENUMERATIONS.pop("EnLimite")
ModemLine = _ENUMERATIONS.pop("ModemLine")
DirectionControl = _ENUMERATIONS.pop("DirectionControl")
ExchangeKind = _ENUMERATIONS.pop("ExchangeKind")
ExchangeEnd = _ENUMERATIONS.pop("ExchangeEnd")
CollectionMode = _ENUMERATIONS.pop("CollectionMode")
LossCause = _ENUMERATIONS.pop("LossCause")
RejectReason = _ENUMERATIONS.pop("RejectReason")
CollectionEnd = _ENUMERATIONS.pop("CollectionEnd")
if _ENUMERATIONS:
    raise ImportError("the library has enumerations this module does not name: " + ", ".join(_ENUMERATIONS))
# The earlier spelling, kept so that existing hosts run.
EnTipoAcinamento = EnTipoAcionamento
# setDirectionControl's values, by their earlier names.
DIRECTION_DTR, DIRECTION_RTS, DIRECTION_KERNEL_RS485 = (DirectionControl.Dtr, DirectionControl.Rts,
                                                        DirectionControl.KernelRs485)

# The commands, from the library's command table: name -> argument letters.
COMMANDS = dict(line.split(" ") for line in _lib.vorn_commands().decode().splitlines())


def _signatures():
    """The instance functions with plain arguments, from the library: name -> ([(letter, [names])], doc)."""
    result = {}
    for line in _lib.vorn_signatures().decode().splitlines():
        head, doc = line.split("\t", 1)
        name, *arguments = head.split(" ")
        groups = []
        for a in arguments:
            letter, names = a.split(":", 1)
            groups.append((letter, names.split(",")))
        result[name] = (groups, doc)
    return result


_SIGNATURES = _signatures()
# C types of the argument letters.
_C_TYPE = {"i": _I, "s": _S, "t": _S, "o": _S, "d": _P(_Date), "n": _P(_I), "7": _P(_I), "F": _P(_I)}
for _name, (_args, _doc) in _SIGNATURES.items():
    _f = getattr(_lib, "vorn_" + _name)
    _f.argtypes = [_H] + [_C_TYPE[l] for l, _ in _args]
    _f.restype = ctypes.c_int


def version():
    """The loaded library's version, as "major.minor.patch"."""
    return _lib.vorn_version().decode()


_I32_MIN = -2 ** 31
_I32_MAX = 2 ** 31 - 1


def _integer(value, name="argument"):
    """`value` as a 32-bit C integer: TypeError for what is not an integer (a float, a text), OverflowError for one
    that does not fit, where ctypes would silently keep the low 32 bits."""
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % name)
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) from None
    if not _I32_MIN <= v <= _I32_MAX:
        raise OverflowError("%s %d does not fit a 32-bit integer (%d to %d)" % (name, v, _I32_MIN, _I32_MAX))
    return v


def _without_nul(b, name):
    if b"\0" in b:
        raise VornRuntimeError(5, "invalid argument: %s holds a NUL character" % name)
    return b


def _text(s, name="text"):
    """Text for the C interface: str (sent as UTF-8) or bytes. None stays None: the library answers error 5 where the
    text is required and takes it as omitted where it is optional."""
    if s is None:
        return None
    if isinstance(s, str):
        return _without_nul(s.encode("utf-8", "surrogateescape"), name)
    if isinstance(s, (bytes, bytearray)):
        return _without_nul(bytes(s), name)
    raise TypeError("%s must be str or bytes, not %s" % (name, type(s).__name__))


def _display_text(s, name="msgDisplay"):
    """Display text: only the 16 characters the library reads are passed (and checked for NUL), however long the
    text. A byte that starts no UTF-8 sequence counts as one character, as the library counts it."""
    if isinstance(s, str):
        s = s[:16]
    elif isinstance(s, (bytes, bytearray)):
        # 16 characters are at most 64 bytes; each bad byte decodes to one escape and back to itself.
        s = bytes(s[:64]).decode("utf-8", "surrogateescape")[:16].encode("utf-8", "surrogateescape")
    return _text(s, name)


def _date(value, name="Data"):
    if value is None:
        return None
    d = _Date()
    if value is EMPTY:
        d.kind = 0
    elif value is NULL:
        d.kind = 1
    elif isinstance(value, (_dt.datetime, _dt.date)):
        if isinstance(value, _dt.datetime):
            if value.tzinfo is not None:
                value = value.astimezone().replace(tzinfo=None)
        else:
            value = _dt.datetime(value.year, value.month, value.day)
        d.kind = 2
        d.local_seconds = int((value.replace(microsecond=0) - _dt.datetime(1970, 1, 1)).total_seconds())
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        # An int is the serial of that whole day, exact in a double over the whole serial range; one too large
        # for a double lies outside that range as infinity does (error 6), rather than overflowing here.
        d.kind = 3
        try:
            d.serial = float(value)
        except OverflowError:
            d.serial = math.inf if value > 0 else -math.inf
    elif isinstance(value, (str, bytes, bytearray)):
        d.kind = 4
        d.text = _text(value, "the date text (Data)")
    else:
        raise TypeError("a date is a datetime, a date, a serial number, text, vorn.EMPTY or vorn.NULL")
    return ctypes.byref(d)


def _integers(values, names):
    return (_I * len(names))(*[_integer(v, n) for v, n in zip(values, names)])


def _optional_integer(value, name):
    return None if value is None else ctypes.byref(_I(_integer(value, name)))


def _unset_or(value, name):
    """An optional integer option: None is left to the library."""
    return _UNSET if value is None else _integer(value, name)


class _Record:
    """A plain record of named fields, printed with them."""

    __slots__ = ()

    def __init__(self, **fields):
        for k, v in fields.items():
            setattr(self, k, v)

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join("%s=%r" % (k, getattr(self, k)) for k in self.__slots__))

    def __eq__(self, other):
        return type(self) is type(other) and all(getattr(self, k) == getattr(other, k) for k in self.__slots__)


class LineLatency(_Record):
    """What an instance has learnt of its line's latency (vorn::LineLatency); times in microseconds."""
    __slots__ = ("smoothed", "spread", "samples", "replyBoundMs", "lateWindowMs")


class ExchangeReport(_Record):
    """What the last command's exchange did on the line (vorn::ExchangeReport); elapsed in microseconds."""
    __slots__ = ("clock", "kind", "replyTimeoutMs", "attempts", "framesSkipped", "echoesDropped", "collisions",
                 "lateFrames", "repeatsDropped", "quietWaitMs", "latency", "end", "elapsed")


class PossibleLoss(_Record):
    """An exchange of a deleting collection that may have removed a record the host never received."""
    __slots__ = ("index", "end", "framesSkipped", "cause")


class RejectedRecord(_Record):
    """A reply that came as a record and was not handed to the sink."""
    __slots__ = ("index", "digits", "reason")


class CollectionResult(_Record):
    """How a collection ended (vorn::CollectionResult): `end` (CollectionEnd), the counters, `possibleLosses`
    and `rejected` (lists), `unstored` (deleting, a failed sink: the record the terminal removed), `message`."""
    __slots__ = ("clock", "mode", "end", "stored", "reread", "pointerBehind", "checkpoints", "restores",
                 "failedExchanges", "damagedReplies", "suspects", "falseEnds", "exchanges", "endExchanges",
                 "verifyExchanges", "lateFrames", "repeatsDropped", "possibleLosses", "rejected", "unstored",
                 "message")


def _latency(l):
    return LineLatency(smoothed=l.smoothed_us, spread=l.spread_us, samples=l.samples, replyBoundMs=l.reply_bound_ms,
                       lateWindowMs=l.late_window_ms)


def _report(r):
    return ExchangeReport(clock=r.clock, kind=ExchangeKind(r.kind), replyTimeoutMs=r.reply_timeout_ms,
                          attempts=r.attempts, framesSkipped=r.frames_skipped, echoesDropped=r.echoes_dropped,
                          collisions=r.collisions, lateFrames=r.late_frames, repeatsDropped=r.repeats_dropped,
                          quietWaitMs=r.quiet_wait_ms, latency=_latency(r.latency),
                          end=ExchangeEnd(r.end), elapsed=r.elapsed_us)


def _c_text(b):
    return None if b is None else b.decode("latin-1")


def _result(r, complete=True):
    """A CollectionResult from the C struct; without `complete`, the counters only (the totals during a run)."""
    losses, rejected = [], []
    if complete:
        losses = [PossibleLoss(index=p.index, end=ExchangeEnd(p.end), framesSkipped=p.frames_skipped,
                               cause=LossCause(p.cause)) for p in r.possible_losses[:r.possible_loss_count]]
        rejected = [RejectedRecord(index=j.index, digits=_c_text(j.digits),
                                     reason=RejectReason(j.reason)) for j in r.rejected[:r.rejected_count]]
    return CollectionResult(clock=r.clock, mode=CollectionMode(r.mode), end=CollectionEnd(r.end),
                            stored=r.stored, reread=r.reread, pointerBehind=r.pointer_behind,
                            checkpoints=r.checkpoints, restores=r.restores, failedExchanges=r.failed_exchanges,
                            damagedReplies=r.damaged_replies, suspects=r.suspects, falseEnds=r.false_ends,
                            exchanges=r.exchanges, endExchanges=r.end_exchanges, verifyExchanges=r.verify_exchanges,
                            lateFrames=r.late_frames, repeatsDropped=r.repeats_dropped, possibleLosses=losses,
                            rejected=rejected, unstored=_c_text(r.unstored) if complete else None,
                            message=_c_text(r.message) or "")


def _default_options():
    o = _CollectOptions()
    _lib.vorn_collect_options_init(ctypes.byref(o))
    return o


_DEFAULTS = _default_options()


class Line:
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

    def _check(self, rc):
        """Raises what the library's call raised, by the class the library gave it."""
        if rc:
            msg = (_lib.vorn_last_error_message(self._h) or b"").decode("utf-8", "replace")
            enum_name = _lib.vorn_last_error_kind(self._h)
            raise {_DEVICE_ERROR: VornDeviceError, _RUNTIME_ERROR: VornRuntimeError}.get(enum_name, VornError)(rc, msg)

    def _call(self, name, *args):
        if not self._h:
            raise VornError(5, "the instance is closed")
        self._check(getattr(_lib, "vorn_" + name)(self._h, *args))

    # --- Line control
    def InitComPort(self, Port, BaudRate, Parity, ByteSize, StopBit):
        """Opens port N (/dev/ttyS<N-1>) or a device path; True when it opened.

        When it did not, lastOpenError() holds why, as a VornDeviceError:
        8002 no such port, 8005 busy, 8008 permission denied (the dialout
        group), 8009 not a serial device, 8003 settings refused."""
        self._open_error = None
        try:
            args = (_integer(BaudRate, "BaudRate"), _text(Parity, "Parity"), _integer(ByteSize, "ByteSize"),
                    _text(StopBit, "StopBit"))
            if isinstance(Port, (str, bytes)):
                self._call("InitComPortDevice", _text(Port, "Port"), *args)
            else:
                self._call("InitComPort", _integer(Port, "Port"), *args)
        except VornDeviceError as e:
            self._open_error = e
            return False
        return True

    def lastOpenError(self):
        """Why the last InitComPort returned False (a VornDeviceError), or None."""
        return getattr(self, "_open_error", None)

    def PortOpen(self):
        """Whether the port is open, as the device reports it."""
        is_open = ctypes.c_int(0)
        self._call("PortOpen", ctypes.byref(is_open))
        return bool(is_open.value)

    def directionControl(self):
        """The direction control in force (DirectionControl)."""
        d = _I(0)
        self._call("directionControl", ctypes.byref(d))
        return DirectionControl(d.value)

    def runFor(self, milliseconds):
        """Runs the event loop a while, so that late bytes and timers are delivered."""
        _lib.vorn_runFor(_integer(milliseconds, "milliseconds"))

    # --- Clock table
    def chegaramDadosRelogio(self, Relogio):
        """Outcome of the last exchange with clock Relogio (EnResposta). VornRuntimeError 9 outside 0..32."""
        r = _I(0)
        self._call("chegaramDadosRelogio", _integer(Relogio, "Relogio"), ctypes.byref(r))
        return EnResposta(r.value)

    def getDadosRelogio(self, Relogio):
        """Payload digits of the last valid reply; returns the entry to Aguardando."""
        n = ctypes.c_size_t(0)
        Relogio = _integer(Relogio, "Relogio")
        self._call("getDadosRelogio", Relogio, None, 0, ctypes.byref(n))
        buf = ctypes.create_string_buffer(n.value + 1)
        self._call("getDadosRelogio", Relogio, buf, n.value + 1, ctypes.byref(n))
        return buf.value.decode("latin-1")

    def getFuncaoRelogio(self, Relogio):
        """Classification of the last valid reply (FuncaoRelogio)."""
        f = _I(0)
        self._call("getFuncaoRelogio", _integer(Relogio, "Relogio"), ctypes.byref(f))
        return FuncaoRelogio(f.value)

    # --- Exchange settings and report
    def setExchangeOptions(self, kind, attempts=None, replyTimeoutMs=None, lateWindowMs=None):
        """Attempts, reply time-out and late window for every later command of `kind` (ExchangeKind); None keeps
        the default. VornRuntimeError 5 for a value out of range."""
        o = _ExchangeOptions(_unset_or(attempts, "attempts"), _unset_or(replyTimeoutMs, "replyTimeoutMs"),
                             _unset_or(lateWindowMs, "lateWindowMs"))
        self._call("setExchangeOptions", _integer(kind, "kind"), ctypes.byref(o))

    def setNextExchangeOptions(self, attempts=None, replyTimeoutMs=None, lateWindowMs=None):
        """The same for the next command only, over the kind's."""
        o = _ExchangeOptions(_unset_or(attempts, "attempts"), _unset_or(replyTimeoutMs, "replyTimeoutMs"),
                             _unset_or(lateWindowMs, "lateWindowMs"))
        self._call("setNextExchangeOptions", ctypes.byref(o))

    def lastExchange(self):
        """What the last command's exchange did on the line (an ExchangeReport)."""
        r = _ExchangeReport()
        self._call("lastExchange", ctypes.byref(r))
        return _report(r)

    def lineLatency(self):
        """What has been learnt of the open line's latency (a LineLatency; reset at each open)."""
        l = _LineLatency()
        self._call("lineLatency", ctypes.byref(l))
        return _latency(l)

    def replyTimeoutInForce(self):
        """The reply time-out in force, in ms: what the next command of a kind with no time-out of its own starts
        from (200 on a new instance; each online command sets it: 400 after a card command, 2000 after
        rtLimpaListaControle). setReplyTimeoutInForce(ms) puts a value read here back."""
        ms = _I(0)
        self._call("replyTimeoutInForce", ctypes.byref(ms))
        return ms.value

    def awaitQuiet(self, clock):
        """Waits, sending nothing, as long as the next command to `clock` would before its write (a late window
        after a give-up; after its "no record left", until its own answer would have begun). Returns how many of
        the clock's frames arrived since the last command; the next command's report counts them too."""
        frames = _I(0)
        self._call("awaitQuiet", clock, ctypes.byref(frames))
        return frames.value

    # --- Collection
    def collect(self, clock, mode, sink, *, checkpointEvery=_DEFAULTS.checkpoint_every, retries=_DEFAULTS.retries,
                replyTimeoutMs=None, resume=bool(_DEFAULTS.resume), verify=bool(_DEFAULTS.verify), recordDigits=None,
                sequence=None, stop=None, exchanged=None):
        """Collects every record of terminal `clock` in `mode` (CollectionMode) with the library's engine and
        returns a CollectionResult; read its `end` (CollectionEnd.Done: every record was handed to the sink once;
        deleting: or is listed in `possibleLosses`).

        sink(clock, index, digits) makes the record durable before it returns. An exception from it stops the run
        before its next request and is raised again once the run has ended, with the run's CollectionResult as
        its `vorn_result` attribute (deleting: `unstored` holds the record the terminal removed). The same holds
        for `exchanged`.

        sequence: (offset, length) of the records' sequence field. stop: a threading.Event (or anything with
        is_set(), or a callable returning true) read after each exchange. exchanged(totals, report): after each
        exchange, the counters so far (a CollectionResult without lists) and its ExchangeReport. A lost line is
        the end CollectionEnd.LineLost; VornRuntimeError 5 for an option out of range or an address the frame
        cannot carry (outside 0..159), 8101 and 8102 as for a command."""
        if not callable(sink):
            raise TypeError("sink must be callable, not %s" % type(sink).__name__)
        o = _default_options()
        o.checkpoint_every = _integer(checkpointEvery, "checkpointEvery")
        o.retries = _integer(retries, "retries")
        o.reply_timeout_ms = _unset_or(replyTimeoutMs, "replyTimeoutMs")
        o.resume = 1 if resume else 0
        o.verify = 1 if verify else 0
        o.record_digits = _unset_or(recordDigits, "recordDigits")
        if sequence is not None:
            offset, length = sequence
            o.sequence_offset = _integer(offset, "sequence offset")
            o.sequence_length = _integer(length, "sequence length")
        stop_flag = ctypes.c_int(0)
        o.stop = ctypes.pointer(stop_flag)
        if stop is None:
            should_stop = None
        elif hasattr(stop, "is_set"):
            should_stop = stop.is_set
        elif callable(stop):
            should_stop = stop
        else:
            raise TypeError("stop must be a threading.Event or a callable")
        if should_stop is not None and should_stop():
            stop_flag.value = 1
        failures = []

        def on_record(_user, clock, index, digits, length):
            try:
                sink(clock, index, ctypes.string_at(digits, length).decode("latin-1"))
                return 0
            except BaseException as e:  # even KeyboardInterrupt: the run stops, and it is raised after it
                failures.append(e)
                why = "%s: %s" % (type(e).__name__, e)
                _lib.vorn_collect_sink_error(self._h, why.encode("utf-8", "replace"))
                return 1

        def on_exchange(_user, totals, report):
            try:
                if exchanged is not None:
                    exchanged(_result(totals.contents, complete=False), _report(report.contents))
                if should_stop is not None and should_stop():
                    stop_flag.value = 1
            except BaseException as e:
                failures.append(e)
                stop_flag.value = 1

        o.exchanged = _EXCHANGED(on_exchange)
        c_sink = _SINK(on_record)
        r = _CollectResult()
        if not self._h:
            raise VornError(5, "the instance is closed")
        rc = _lib.vorn_collect(self._h, _integer(clock, "clock"), _integer(mode, "mode"), ctypes.byref(o), c_sink,
                               None, ctypes.byref(r))
        try:
            self._check(rc)
            result = _result(r)
        finally:
            _lib.vorn_collect_result_free(ctypes.byref(r))
        if failures:
            e = failures[0]
            e.vorn_result = result
            raise e
        return result


Vorn = Line  # the earlier name, kept so that existing hosts run

# What each argument letter takes from Python, and how it is passed on.
_CONVERTERS = {"i": "_integer", "s": "_text", "t": "_display_text", "o": "_text", "d": "_date", "n": "_optional_integer"}
_DESCRIBED = {"i": "an integer", "s": "text", "t": "display text (16 characters read)", "o": "text, or None",
            "d": "a date (datetime, date, serial number, text, vorn.EMPTY, vorn.NULL; None: now)",
            "n": "an integer, or None", "7": "an integer", "F": "an integer"}


def _method(name, arguments, doc):
    """The method of instance function `name`: its real parameters, passed on converted."""
    params, call_args, doc_lines = [], [], []
    for letter, names in arguments:
        for n in names:
            if not n.isidentifier() or keyword.iskeyword(n):
                raise ImportError("the library names an argument of %s %r" % (name, n))
            params.append(n + ("=None" if letter in "don" else ""))
            doc_lines.append("    %s: %s" % (n, _DESCRIBED[letter]))
        if letter in "7F":
            call_args.append("_integers([%s], %r)" % (", ".join(names), names))
        else:
            call_args.append("%s(%s, %r)" % (_CONVERTERS[letter], names[0], names[0]))
    source = "def %s(self%s):\n    self._call(%r%s)\n" % (
        name, "".join(", " + p for p in params), name, "".join(", " + c for c in call_args))
    namespace = {}
    exec(compile(source, "<vorn: %s>" % name, "exec"), globals(), namespace)
    f = namespace[name]
    f.__doc__ = doc + ("\n\nArguments:\n" + "\n".join(doc_lines) if doc_lines else "") + (
        "\n\nIntegers must fit 32 bits (else OverflowError), texts are str or bytes (else TypeError); "
        "VornRuntimeError for a value the library cannot encode, before anything is sent.")
    f.__qualname__ = "Line." + name
    f.__module__ = __name__
    return f


for _name, (_args, _doc) in _SIGNATURES.items():
    setattr(Line, _name, _method(_name, _args, _doc))
