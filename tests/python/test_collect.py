"""Line.collect against the simulator program with replies dropped and late
(its state file, the records it holds, is the oracle); the methods' real
signatures and keyword arguments; the exceptions by kind; the enumerations
against the C++ headers."""

import inspect
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import vorn

CLOCK = 6
FAULTS = ["--drop", "0.1", "--late", "0.05"]
INCLUDE = os.path.join(os.path.dirname(__file__), "..", "..", "include", "vorn")


def wait_for(what, cond, deadline_s=30):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        v = cond()
        if v is not None and v is not False:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Simulator:
    """vorn-sim serving terminal CLOCK, its state in a file."""

    def __init__(self, records, faults=()):
        self.dir = tempfile.TemporaryDirectory()
        self.state = os.path.join(self.dir.name, "sim.json")
        self.proc = subprocess.Popen([os.environ["VORN_SIM"], "--clocks", str(CLOCK), "--records", str(records),
                                      "--seed", "11", "--state", self.state] + list(faults),
                                     stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        self.initial = wait_for("the simulator's state", self.held)

    def held(self):
        """The records the terminal holds, or None while the state file is not there or not whole."""
        try:
            with open(self.state) as f:
                return json.load(f)[str(CLOCK)]["records"]
        except (OSError, ValueError):
            return None

    def holds(self, count):
        def left():
            h = self.held()
            return h is not None and len(h) == count

        return wait_for("%d records left" % count, left)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.dir.cleanup()


class Collection(unittest.TestCase):
    def open(self, records, faults=()):
        sim = Simulator(records, faults)
        self.addCleanup(sim.close)
        line = vorn.Line()
        self.addCleanup(line.close)
        self.assertTrue(line.InitComPort(self.sim_path(sim), 9600, "N", 8, "1"))
        return sim, line

    @staticmethod
    def sim_path(sim):
        return sim.path

    def test_every_record_once_on_a_faulty_line(self):
        for mode in (vorn.CollectionMode.Keeping, vorn.CollectionMode.Deleting):
            with self.subTest(mode=mode.name):
                sim, line = self.open(60, FAULTS)
                stored = []
                r = line.collect(CLOCK, mode, lambda clock, index, digits: stored.append((clock, index, digits)))
                self.assertEqual(r.end, vorn.CollectionEnd.Done, r.message)
                self.assertGreater(r.failedExchanges, 0, "the faults happened")
                self.assertEqual([(c, i) for c, i, _ in stored], [(CLOCK, i) for i in range(len(stored))])
                self.assertEqual(r.stored, len(stored))
                digits = [d for _, _, d in stored]
                if mode == vorn.CollectionMode.Keeping:
                    self.assertEqual(digits, sim.initial)
                    self.assertEqual(r.possibleLosses, [])
                    self.assertEqual(sim.held(), sim.initial, "nothing deleted")
                else:
                    # Each stored record is the terminal's, in its order, once; each missing one is covered by a
                    # reported possible loss.
                    it = iter(sim.initial)
                    self.assertTrue(all(d in it for d in digits), "stored in the terminal's order, once each")
                    self.assertLessEqual(len(sim.initial) - len(digits), len(r.possibleLosses))
                    for p in r.possibleLosses:
                        self.assertIsInstance(p.cause, vorn.LossCause)
                        self.assertLessEqual(p.index, r.stored)
                    sim.holds(0)

    def test_a_failing_sink_stops_the_run_and_is_raised_again(self):
        class Full(Exception):
            pass

        for mode, left in ((vorn.CollectionMode.Keeping, 6), (vorn.CollectionMode.Deleting, 3)):
            with self.subTest(mode=mode.name):
                sim, line = self.open(6)
                stored = []

                def sink(clock, index, digits):
                    if index == 2:
                        raise Full("disk full")
                    stored.append(digits)

                with self.assertRaises(Full) as ctx:
                    line.collect(CLOCK, mode, sink)
                r = ctx.exception.vorn_result
                self.assertEqual(r.end, vorn.CollectionEnd.SinkFailed)
                self.assertIn("disk full", r.message)
                self.assertEqual(stored, sim.initial[:2])
                self.assertEqual(r.unstored, sim.initial[2] if mode == vorn.CollectionMode.Deleting else None)
                sim.holds(left)  # deleting: the two stored and the one handed back are gone; nothing after

    def test_stop_and_the_exchange_callback(self):
        sim, line = self.open(20)
        stop = threading.Event()
        seen = []

        def exchanged(totals, report):
            seen.append((totals.exchanges, report.clock, report.end, report.kind))
            if len(seen) == 3:
                stop.set()

        r = line.collect(CLOCK, vorn.CollectionMode.Keeping, lambda *a: None, stop=stop, exchanged=exchanged,
                         checkpointEvery=4)
        self.assertEqual(r.end, vorn.CollectionEnd.Stopped)
        self.assertEqual([s[0] for s in seen], list(range(1, len(seen) + 1)))
        self.assertTrue(all(c == CLOCK and e == vorn.ExchangeEnd.Reply for _, c, e, _ in seen), seen)
        # After the stop no record is read: at most the pointer saved where the stored records end.
        self.assertLessEqual(len(seen), 4)
        self.assertTrue(all(k == vorn.ExchangeKind.Command for _, _, _, k in seen[3:]), seen)
        self.assertLess(r.stored, 20)

        # An exception in the callback ends the run the same way, and is raised again.
        def broken(totals, report):
            raise ValueError("no display")

        with self.assertRaises(ValueError) as ctx:
            line.collect(CLOCK, vorn.CollectionMode.Keeping, lambda *a: None, exchanged=broken)
        self.assertEqual(ctx.exception.vorn_result.end, vorn.CollectionEnd.Stopped)

    def test_options_refused(self):
        sim, line = self.open(2)
        cases = [
            (dict(checkpointEvery=0), VornRuntime(5, "checkpointEvery")),
            (dict(retries=0), VornRuntime(5, "retries")),
            (dict(replyTimeoutMs=0), VornRuntime(5, "replyTimeoutMs")),
            (dict(recordDigits=36, sequence=(30, 8)), VornRuntime(5, "sequence")),
            (dict(mode=7), VornRuntime(5, "mode")),
            (dict(clock=160), VornRuntime(5, "clock address 160")),
            (dict(checkpointEvery=2 ** 31), OverflowError),
            (dict(sink=None), TypeError),
            (dict(stop=5), TypeError),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                args = dict(clock=CLOCK, mode=vorn.CollectionMode.Keeping, sink=lambda *a: None)
                args.update(options)
                if isinstance(expected, VornRuntime):
                    with self.assertRaises(vorn.VornRuntimeError) as ctx:
                        line.collect(**args)
                    self.assertEqual(ctx.exception.number, expected.number)
                    self.assertIn(expected.excerpt, str(ctx.exception))
                else:
                    self.assertRaises(expected, line.collect, **args)
        self.assertEqual(sim.held(), sim.initial)


class VornRuntime:
    def __init__(self, number, excerpt):
        self.number, self.excerpt = number, excerpt


class Methods(unittest.TestCase):
    def test_signatures_and_keyword_arguments(self):
        sig = inspect.signature(vorn.Line.rtEnviaLiberacao)
        self.assertEqual(list(sig.parameters), ["self", "Relogio", "TipoLiberacao", "Senha", "Cartao", "Direcao"])
        self.assertIs(sig.parameters["Senha"].default, None)
        self.assertIs(sig.parameters["Relogio"].default, inspect.Parameter.empty)
        self.assertEqual(list(inspect.signature(vorn.Line.baProgramaSirene).parameters)[-7:],
                         ["Segunda", "Terca", "Quarta", "Quinta", "Sexta", "Sabado", "Domingo"])
        self.assertEqual(list(inspect.signature(vorn.Line.setTempoDTR).parameters), ["self", "Tx", "Rx"])
        for name in vorn.COMMANDS:
            method = getattr(vorn.Line, name)
            self.assertEqual(list(inspect.signature(method).parameters)[1], "Relogio", name)
            self.assertGreater(len(method.__doc__.splitlines()[0]), 10, name)
            self.assertIn("Relogio: an integer", method.__doc__, name)
        self.assertIn("into the control list", vorn.Line.rtInsereCartao.__doc__)
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'Relogios'"):
            vorn.Line.baSolicitaStatus(vorn.Line(), Relogios=1)

        sim = Simulator(2)
        self.addCleanup(sim.close)
        with vorn.Line() as line:
            self.assertTrue(line.InitComPort(Port=sim.path, BaudRate=9600, Parity="N", ByteSize=8, StopBit="1"))
            line.rtEnviaLiberacao(Relogio=CLOCK, TipoLiberacao=vorn.EnTipoLiberacao.LiberaAcesso,
                                  Direcao=vorn.EnDirecao.LiberaSaida)
            self.assertEqual(line.getFuncaoRelogio(Relogio=CLOCK), vorn.FuncaoRelogio.MensagemOK)
            T = vorn.EnToqueSirene
            line.baProgramaSirene(CLOCK, 1, 12, 0, Tipo=vorn.EnTipoSirene.Externo, Duracao=10, Segunda=T.Ligado,
                                  Terca=T.Ligado, Quarta=T.Ligado, Quinta=T.Ligado, Sexta=T.Ligado,
                                  Sabado=T.Desligado, Domingo=T.Desligado)
            self.assertEqual(line.getFuncaoRelogio(CLOCK), vorn.FuncaoRelogio.MensagemOK)
            with self.assertRaises(vorn.VornRuntimeError) as ctx:
                line.baAlteraTurno(CLOCK, 1, *([0] * 15), fMinuto4=100)  # named in the error, as in C
            self.assertIn("fMinuto4", str(ctx.exception))
            with self.assertRaisesRegex(OverflowError, "Relogio"):
                line.baSolicitaStatus(Relogio=2 ** 32 + CLOCK)

            # The exchange settings and report, by name.
            line.setNextExchangeOptions(replyTimeoutMs=321)
            line.baSolicitaStatus(CLOCK)
            x = line.lastExchange()
            self.assertEqual((x.clock, x.kind, x.end, x.replyTimeoutMs, x.attempts),
                             (CLOCK, vorn.ExchangeKind.Status, vorn.ExchangeEnd.Reply, 321, 1))
            line.setExchangeOptions(vorn.ExchangeKind.Status, attempts=2, replyTimeoutMs=30, lateWindowMs=0)
            line.baSolicitaStatus(CLOCK + 1)  # nobody there
            x = line.lastExchange()
            self.assertEqual((x.end, x.attempts, x.replyTimeoutMs), (vorn.ExchangeEnd.TimedOut, 2, 30))
            self.assertGreaterEqual(line.lineLatency().samples, 1)
            with self.assertRaises(vorn.VornRuntimeError):
                line.setExchangeOptions(vorn.ExchangeKind.Command, attempts=0)
            line.setDirectionControl(Direcao=vorn.DirectionControl.Rts)
            self.assertEqual(line.directionControl(), vorn.DirectionControl.Rts)


    def test_the_reply_timeout_in_force_is_read_and_put_back(self):
        self.assertEqual(list(inspect.signature(vorn.Line.setReplyTimeoutInForce).parameters), ["self", "ms"])
        self.assertIn("replyTimeoutInForce", vorn.Line.setReplyTimeoutInForce.__doc__)
        self.assertIn("in ms", vorn.Line.replyTimeoutInForce.__doc__)
        sim = Simulator(1)
        self.addCleanup(sim.close)
        with vorn.Line() as line:
            self.assertTrue(line.InitComPort(sim.path, 9600, "N", 8, "1"))
            self.assertEqual(line.replyTimeoutInForce(), 200)
            # Nothing has answered yet: each attempt waits the time-out set.
            line.setReplyTimeoutInForce(ms=35)
            self.assertEqual(line.replyTimeoutInForce(), 35)
            line.baSolicitaStatus(CLOCK + 1)
            x = line.lastExchange()
            self.assertEqual((x.end, x.replyTimeoutMs), (vorn.ExchangeEnd.TimedOut, 35))
            # A card command leaves its own in force; the host puts its own back.
            line.rtInsereCartao(CLOCK, "0000000000012345", "123456")
            self.assertEqual(line.replyTimeoutInForce(), 400)
            line.setReplyTimeoutInForce(35)
            self.assertEqual(line.replyTimeoutInForce(), 35)
            for bad in (0, -1):
                with self.assertRaises(vorn.VornRuntimeError) as ctx:
                    line.setReplyTimeoutInForce(bad)
                self.assertEqual(ctx.exception.number, 5)
                self.assertIn("reply time-out must be 1 or more", str(ctx.exception))
            with self.assertRaisesRegex(OverflowError, "ms"):
                line.setReplyTimeoutInForce(2 ** 31)
            with self.assertRaisesRegex(TypeError, "ms"):
                line.setReplyTimeoutInForce(35.0)
            self.assertEqual(line.replyTimeoutInForce(), 35, "a refused value changes nothing")
            # The wait for a quiet line after a reading: nothing came.
            line.baColetaMantendo(CLOCK)
            self.assertEqual(line.awaitQuiet(CLOCK), 0)
            with self.assertRaises(vorn.VornRuntimeError) as ctx:
                line.awaitQuiet(33)
            self.assertEqual(ctx.exception.number, 9)


class ErrorKinds(unittest.TestCase):
    def test_each_error_as_the_library_raised_it(self):
        sim = Simulator(2)
        self.addCleanup(sim.close)
        line = vorn.Line()
        self.addCleanup(line.close)
        self.assertTrue(line.InitComPort(sim.path, 9600, "N", 8, "1"))
        # A call from another thread: a misuse, not the device (8102).
        caught = []
        t = threading.Thread(target=lambda: self.capture(caught, lambda: line.baSolicitaStatus(CLOCK)))
        t.start()
        t.join(30)
        self.assertEqual(len(caught), 1)
        self.assertIsInstance(caught[0], vorn.VornRuntimeError)
        self.assertNotIsInstance(caught[0], vorn.VornDeviceError)
        self.assertEqual(caught[0].number, 8102)
        # The line lost under a command: the device.
        sim.proc.send_signal(signal.SIGKILL)
        sim.proc.wait(timeout=10)
        with self.assertRaises(vorn.VornDeviceError) as ctx:
            for _ in range(3):
                line.baSolicitaStatus(CLOCK)
        self.assertEqual(ctx.exception.number, 8010)
        self.assertFalse(line.InitComPort("/dev/vorn-no-such-port", 9600, "N", 8, "1"))
        self.assertIsInstance(line.lastOpenError(), vorn.VornDeviceError)

    @staticmethod
    def capture(into, call):
        try:
            call()
        except Exception as e:
            into.append(e)


class Enumerations(unittest.TestCase):
    # The C++ names of the nested enumerations, as the library names them.
    NESTED = {("ExchangeReport", "End"): "ExchangeEnd", ("CollectionResult", "End"): "CollectionEnd",
              ("PossibleLoss", "Cause"): "LossCause", ("RejectedRecord", "Reason"): "RejectReason"}

    def cpp_enumerations(self):
        """Every enumeration of the public C++ headers: name -> {enumerator: value}."""
        found = {}
        for header in sorted(os.listdir(INCLUDE)):
            if not header.endswith(".hpp"):
                continue
            with open(os.path.join(INCLUDE, header)) as f:
                text = re.sub(r"//[^\n]*", "", f.read())
            owners = [(m.start(), m.group(1)) for m in re.finditer(r"\n(?:struct|class\s+VORN_API)\s+(\w+)\s*{", text)]
            for m in re.finditer(r"enum\s+(?:class\s+)?(\w+)\s*(?::\s*\w+\s*)?{([^}]*)}", text):
                owner = [o for start, o in owners if start < m.start()]
                nested = (owner[-1], m.group(1)) if m.group(1) in ("End", "Cause", "Reason") else None
                name = self.NESTED[nested] if nested else m.group(1)
                values, nxt = {}, 0
                for item in filter(None, (i.strip() for i in m.group(2).split(","))):
                    enumerator, _, value = item.partition("=")
                    nxt = int(value) if value.strip() else nxt
                    values[enumerator.strip()] = nxt
                    nxt += 1
                found[name] = values
        return found

    def test_every_cpp_enumeration_with_its_values(self):
        cpp = self.cpp_enumerations()
        self.assertIn("EnMensagem", cpp)
        self.assertEqual(cpp["EnDirecao"]["NaoLibera"], -1)
        self.assertEqual(len(cpp), 25)
        for name, values in cpp.items():
            with self.subTest(enumeration=name):
                self.assertEqual({m.name: m.value for m in getattr(vorn, name)}, values)
        self.assertIs(vorn.EnTipoAcinamento, vorn.EnTipoAcionamento)
        self.assertEqual(vorn.DIRECTION_KERNEL_RS485, vorn.DirectionControl.KernelRs485)

    def test_the_c_header_has_each_value(self):
        with open(os.path.join(INCLUDE, "vorn.h")) as f:
            header = f.read()
        missing = ["VORN_%s_%s = %d" % (name, enumerator, value)
                   for name, values in self.cpp_enumerations().items() for enumerator, value in values.items()
                   if not re.search(r"\bVORN_%s_%s = %d\b" % (name, enumerator, value), header)]
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
