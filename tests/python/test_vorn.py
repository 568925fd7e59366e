"""The Python module against the simulator program, with unittest."""

import datetime
import os
import subprocess
import unittest

import vorn


class ContraSimulador(unittest.TestCase):
    def setUp(self):
        self.sim = subprocess.Popen([os.environ["VORN_SIM"], "--clocks", "1,2", "--records", "2"],
                                    stdout=subprocess.PIPE, text=True)
        self.caminho = self.sim.stdout.readline().strip()  # ready once it prints its line
        self.linha = vorn.Vorn()
        self.assertTrue(self.linha.InitComPort(self.caminho, 9600, "N", 8, "1"))

    def tearDown(self):
        self.linha.close()
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.sim.stdout.close()

    def test_status_and_collection(self):
        l = self.linha
        self.assertTrue(l.PortOpen())
        l.baSolicitaStatus(1)
        self.assertEqual(l.chegaramDadosRelogio(1), vorn.EnResposta.OK)
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemStatus)
        self.assertEqual(len(l.getDadosRelogio(1)), 26)
        registros = []
        while True:
            l.baColetaEliminando(2)
            if l.getFuncaoRelogio(2) != vorn.FuncaoRelogio.MensagemTemDados:
                break
            registros.append(l.getDadosRelogio(2))
        self.assertEqual(len(registros), 2)
        self.assertEqual(l.chegaramDadosRelogio(2), vorn.EnResposta.OK)
        self.assertEqual(l.getFuncaoRelogio(2), vorn.FuncaoRelogio.MensagemNaoTemDados)

    def test_commands_and_dates(self):
        l = self.linha
        l.rtAtualizaData(1, datetime.datetime(2024, 1, 2, 3, 4, 5))
        self.assertEqual(l.getFuncaoRelogio(1), vorn.FuncaoRelogio.MensagemOK)
        l.baAtualizaData(1, "2024-01-02 03:04:05")
        l.baAtualizaData(1, datetime.date(2030, 5, 6))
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
        l = self.linha
        casos = [
            (lambda: l.chegaramDadosRelogio(33), 9),
            (lambda: l.baProgramaAmostragem(1, 256), 5),
            (lambda: l.rtAtualizaData(1, vorn.NULL), 94),
            (lambda: l.rtAtualizaData(1, vorn.EMPTY), 5),
            (lambda: l.rtAtualizaData(1, "not a date"), 13),
            (lambda: l.rtEnviaMsg(1, "€"), 5),
        ]
        for chamada, numero in casos:
            with self.assertRaises(vorn.VornRuntimeError) as ctx:
                chamada()
            self.assertEqual(ctx.exception.number, numero)
        l.ClosePort()
        with self.assertRaises(vorn.VornDeviceError) as ctx:
            l.baSolicitaStatus(1)
        self.assertEqual(ctx.exception.number, 8001)
        self.assertFalse(l.InitComPort("/dev/vorn-no-such-port", 9600, "N", 8, "1"))


class Modulo(unittest.TestCase):
    def test_version_and_enumerations(self):
        self.assertRegex(vorn.version(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(vorn.EnDirecao.NaoLibera, -1)
        self.assertEqual(vorn.EnMensagem.Funcao19, 99)
        self.assertEqual(vorn.EnTipoAcinamento.CatracaCofre2Leitores, 16)


if __name__ == "__main__":
    unittest.main()
