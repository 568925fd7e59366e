"""The Python module against the simulator program, with unittest."""

import datetime
import os
import subprocess
import unittest

import vorn


class AgainstTheSimulator(unittest.TestCase):
    def setUp(self):
        self.sim = subprocess.Popen([os.environ["VORN_SIM"], "--clocks", "1,2", "--records", "2"],
                                    stdout=subprocess.PIPE, text=True)
        self.path = self.sim.stdout.readline().strip()  # ready once it prints its line
        self.line = vorn.Vorn()
        self.assertTrue(self.line.InitComPort(self.path, 9600, "N", 8, "1"))

    def tearDown(self):
        self.line.close()
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.sim.stdout.close()

    def test_status_and_collection(self):
        l = self.line
        self.assertTrue(l.PortOpen())
        l.baSolicitaStatus(1)
        self.assertEqual(l.chegaramDadosRelogio(1), vorn.EnResposta.OK)
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemStatus)
        self.assertEqual(len(l.getDadosRelogio(1)), 26)
        records = []
        while True:
            l.baColetaEliminando(2)
            if l.getFuncaoRelogio(2) != vorn.FuncaoRelogio.MensagemTemDados:
                break
            records.append(l.getDadosRelogio(2))
        self.assertEqual(len(records), 2)
        self.assertEqual(l.chegaramDadosRelogio(2), vorn.EnResposta.OK)
        self.assertEqual(l.getFuncaoRelogio(2), vorn.FuncaoRelogio.MensagemNaoTemDados)

    def test_commands_and_dates(self):
        l = self.line
        l.rtAtualizaData(1, datetime.datetime(2024, 1, 2, 3, 4, 5))
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemOK)
        l.baAtualizaData(1, "2024-01-02 03:04:05")
        l.baAtualizaData(1, datetime.date(2030, 5, 6))
        l.rtAtualizaData(1, 45123)  # an integer serial: 16 July 2023
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemOK)
        l.rtAtualizaData(1)
        l.rtEnviaLiberacao(1, vorn.EnTipoLiberacao.LiberaAcesso, Direcao=vorn.EnDirecao.LiberaSaida)
        l.rtEnviaMsg(1, "SAÍDA")
        l.baAlteraTurno(1, 3, 8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 0)
        l.baAlteraJornada(1, 2, 1, 1, 1, 1, 1, 2, 0)
        T = vorn.EnToqueSirene
        l.baProgramaSirene(1, 1, 12, 0, vorn.EnTipoSirene.Externo, 10, T.Ligado, T.Ligado, T.Ligado, T.Ligado,
                           T.Ligado, T.Desligado, T.Desligado)
        l.ResetaFeriados()
        l.IncluiFeriado(25, 12)
        l.baAtualizaFeriados(1)
        l.baInsereCartao(1, "1234567890123456", vorn.EnLimite.AcessoLivre, 2, 5)
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemOK)
        l.baProgramaHorarioVerao(1, 5, 13, 1, 2)  # month 13: refused
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemErro)

    def test_errors_carry_their_number(self):
        l = self.line
        cases = [
            (lambda: l.chegaramDadosRelogio(33), 9),
            (lambda: l.baProgramaAmostragem(1, 256), 5),
            (lambda: l.rtAtualizaData(1, vorn.NULL), 94),
            (lambda: l.rtAtualizaData(1, vorn.EMPTY), 5),
            (lambda: l.rtAtualizaData(1, "not a date"), 13),
            (lambda: l.rtEnviaMsg(1, "€"), 5),
            (lambda: l.setDirectionControl(7), 5),
        ]
        for call, number in cases:
            with self.assertRaises(vorn.VornRuntimeError) as ctx:
                call()
            self.assertEqual(ctx.exception.number, number)
        with self.assertRaises(vorn.VornDeviceError) as ctx:
            l.setDirectionControl(vorn.DIRECTION_KERNEL_RS485)  # a pseudo-terminal has none
        self.assertEqual(ctx.exception.number, 8007)
        l.ClosePort()
        with self.assertRaises(vorn.VornDeviceError) as ctx:
            l.baSolicitaStatus(1)
        self.assertEqual(ctx.exception.number, 8001)
        self.assertFalse(l.InitComPort("/dev/vorn-no-such-port", 9600, "N", 8, "1"))
        self.assertEqual(l.lastOpenError().number, 8002)
        self.assertIn("does not exist", str(l.lastOpenError()))
        self.assertFalse(l.InitComPort("/dev/null", 9600, "N", 8, "1"))
        self.assertEqual(l.lastOpenError().number, 8009)


    def test_bad_arguments_are_refused_before_anything_is_sent(self):
        l = self.line
        l.baSolicitaStatus(1)
        l.getDadosRelogio(1)  # the entry is back to Aguardando: any frame sent would change it
        card = "1234567890123456"
        T = vorn.EnToqueSirene
        numbered = [  # (call, error number, message fragment)
            (lambda: l.rtRetiraCartao(1, "1234"), 5, "card number (Cartao) must be 16 digits"),
            (lambda: l.rtRetiraCartao(1, "1234567890123456?>010;000:?0"), 5, "not 28 characters"),
            (lambda: l.baInsereCartao(1, "00000000000012AB", 9, 1, 1), 5, "character 15 is not a digit"),
            (lambda: l.rtInsereCartao(1, card, "12345"), 5, "password (Senha)"),
            (lambda: l.rtInsereCartao(1, card, None), 5, "Senha is NULL"),
            (lambda: l.baRetiraCodAlternativo(1, "1234567"), 5, "alternate code (CodAlternativo)"),
            (lambda: l.baProgramaAcionamento(1, 2, "030"), 5, "actuation time (tempoAcionamento)"),
            (lambda: l.rtEnviaLiberacao(1, 2, Senha="12"), 5, "Senha"),
            (lambda: l.baProgramaContadorAcesso(1, 100, 0), 5, "(Hora) 100"),
            (lambda: l.rtRetiraCartao(1, "12345678\x00" "1234567"), 5, "NUL"),
            (lambda: l.rtEnviaMsg(1, "OI\x00X"), 5, "NUL"),
            (lambda: l.rtEnviaMsg(1, b"OI\x00X"), 5, "NUL"),
            (lambda: l.rtAtualizaData(1, "2024-01-01\x00junk"), 5, "NUL"),
            (lambda: l.rtAtualizaData(1, datetime.datetime(9999, 12, 31)), 5, "year 9999"),
            (lambda: l.rtAtualizaData(1, float("nan")), 13, "not a number"),
            (lambda: l.rtAtualizaData(1, float("inf")), 6, "serial"),
            (lambda: l.rtAtualizaData(1, 36525), 5, "year 1999"),
            (lambda: l.rtAtualizaData(1, -10 ** 400), 6, "serial"),
            (lambda: l.rtEnviaMsg(1, "€"), 5, "U+20AC"),
        ]
        for call, number, excerpt in numbered:
            with self.assertRaises(vorn.VornRuntimeError) as ctx:
                call()
            self.assertEqual(ctx.exception.number, number, excerpt)
            self.assertIn(excerpt, str(ctx.exception))
        typed = [  # (call, exception)
            (lambda: l.baSolicitaStatus(2 ** 32 + 5), OverflowError),  # would be clock 5
            (lambda: l.rtEnviaSinalSonoro(5, 2 ** 32 + 1), OverflowError),  # would be pattern 1
            (lambda: l.chegaramDadosRelogio(-2 ** 31 - 1), OverflowError),
            (lambda: l.baAlteraTurno(1, 3, 8, 0, 12, 0, 13, 0, 17, 30, 0, 0, 0, 0, 0, 0, 0, 2 ** 40), OverflowError),
            (lambda: l.rtEnviaLiberacao(1, 1, Direcao=2 ** 31), OverflowError),
            (lambda: l.rtRetiraCartao(1, [1, 2, 3]), TypeError),
            (lambda: l.rtRetiraCartao(1, 1234567890123456), TypeError),
            (lambda: l.baSolicitaStatus(1.0), TypeError),
            (lambda: l.baSolicitaStatus("1"), TypeError),
            (lambda: l.rtEnviaMsg(1, ["OI"]), TypeError),
            (lambda: l.rtAtualizaData(1, [2024, 1, 1]), TypeError),
        ]
        for call, exception in typed:
            self.assertRaises(exception, call)
        self.assertEqual(l.chegaramDadosRelogio(1), vorn.EnResposta.Aguardando, "nothing reached the terminal")
        # What lies past the 16 display characters is not even passed on.
        l.rtEnviaMsg(1, "OLÁ" + "x" * 13 + "\x00€" * 1000)
        l.rtEnviaMsg(1, "OLÁ".encode("latin-1") + b"x" * 13 + b"\x00\xff" * 1000)
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemOK)


class Module(unittest.TestCase):
    def test_docstrings_say_who_owns_an_instance(self):
        self.assertIn("thread that created it", vorn.__doc__)
        self.assertIn("thread that created it", vorn.Vorn.__doc__)

    def test_every_command_of_the_table_is_a_method(self):
        # The library's command table, through vorn_commands(): every command is
        # a method taking its arguments, and no rt/ba method is left without a row.
        self.assertEqual(vorn.COMMANDS["rtEnviaLiberacao"], "iioon")
        for name, letters in vorn.COMMANDS.items():
            method = getattr(vorn.Vorn, name, None)
            self.assertIsNotNone(method, name)
            if set(letters) <= set("ist"):
                with self.assertRaisesRegex(TypeError, "takes %d positional arguments" % (len(letters) + 1)):
                    method(vorn.Vorn(), *([0] * (len(letters) + 1)))
        own = {n for n in dir(vorn.Vorn) if n[:2] in ("rt", "ba")}
        self.assertEqual(own, set(vorn.COMMANDS))

    def test_version_and_enumerations(self):
        self.assertRegex(vorn.version(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(vorn.EnDirecao.NaoLibera, -1)
        self.assertEqual(vorn.EnMensagem.Funcao19, 99)
        self.assertEqual(vorn.EnTipoAcionamento.CatracaCofre2Leitores, 16)
        self.assertIs(vorn.EnTipoAcinamento, vorn.EnTipoAcionamento)  # the earlier spelling still works


if __name__ == "__main__":
    unittest.main()
