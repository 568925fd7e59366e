// Received text, as the device delivers it, into the clock table.

#include <gtest/gtest.h>

#include "support/component_fixture.hpp"

namespace vorn {
namespace {

using teste::hex;
using teste::resposta;

class Recepcao : public teste::ComponenteTeste {
 protected:
  void emCurso(int32_t relogio, int32_t tipo) {
    transacao().RelogioAtual = relogio;
    transacao().TipoComando = tipo;
  }
};

int erroDe(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

TEST_F(Recepcao, NewInstanceAndOutOfRangeQueries) {
  for (int n = 0; n <= 32; ++n) {
    EXPECT_EQ(c->chegaramDadosRelogio(n), Aguardando);
    EXPECT_EQ(c->getFuncaoRelogio(n), MensagemStatus);
    EXPECT_EQ(c->getDadosRelogio(n), "");
  }
  for (int n : {33, -1, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(erroDe([&] { c->chegaramDadosRelogio(n); }), 9);
    EXPECT_EQ(erroDe([&] { c->getDadosRelogio(n); }), 9);
    EXPECT_EQ(erroDe([&] { c->getFuncaoRelogio(n); }), 9);
  }
}

TEST_F(Recepcao, ValidReplyThenReadingIt) {
  emCurso(5, ComandoColeta);
  chega(hex("FE 05 00 04 12 34 56 78 09 F0"));
  EXPECT_EQ(estado().RespostaOK, -1);
  EXPECT_EQ(transacao().FalhaComunicacao, 0);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemTemDados);
  EXPECT_EQ(c->getDadosRelogio(5), "12345678");
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemTemDados);
  EXPECT_EQ(c->getDadosRelogio(5), "12345678");
  EXPECT_TRUE(estado().BufferRecepcao.conteudo().empty());
  EXPECT_EQ(c->chegaramDadosRelogio(4), Aguardando) << "only the replying clock's entry is written";
}

TEST_F(Recepcao, SplitReplyIsParsedWhenTheEndArrives) {
  emCurso(5, ComandoColeta);
  chega(hex("FE 05 00 04 12 34"));
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
  EXPECT_EQ(transacao().FalhaComunicacao, 0) << "no end byte yet: nothing to judge";
  chega(hex("56 78 09 F0"));
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getDadosRelogio(5), "12345678");
}

TEST_F(Recepcao, PayloadByte240LooksCompleteTooEarly) {
  emCurso(5, ComandoColeta);
  chega(hex("FE 05 00 03 12 F0"));
  EXPECT_EQ(transacao().FalhaComunicacao, -1) << "an end byte inside the payload makes it an invalid reply";
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
  std::string resto = hex("34");
  resto += static_cast<char>((0x05 ^ 0x00 ^ 0x03 ^ 0x12 ^ 0xF0 ^ 0x34) & 0x7F);
  resto += '\xF0';
  chega(resto);
  EXPECT_EQ(c->chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c->getDadosRelogio(5), "12?034");
}

TEST_F(Recepcao, InvalidRepliesClearTheEntrysData) {
  struct Caso {
    const char* nome;
    std::string texto;
  } casos[] = {
      {"other address", resposta(6, 15)},
      {"checksum without the mask", hex("FE 05 0F 01 80 8B F0")},
      {"wrong end byte then an end", hex("FE 05 0F 00 0A 00 F0")},
  };
  for (const auto& caso : casos) {
    SetUp();
    emCurso(5, ComandoConfirmado);
    chega(resposta(5, 15, hex("99")));  // an earlier valid reply
    ASSERT_EQ(c->chegaramDadosRelogio(5), OK);
    emCurso(5, ComandoConfirmado);
    chega(caso.texto);
    EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando) << caso.nome;
    EXPECT_EQ(c->getDadosRelogio(5), "") << caso.nome;
    EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK) << caso.nome << ": the classification stays";
    EXPECT_EQ(transacao().FalhaComunicacao, -1) << caso.nome;
    EXPECT_EQ(estado().RespostaOK, 0) << caso.nome;
    EXPECT_EQ(c->chegaramDadosRelogio(6), Aguardando) << caso.nome;
    TearDown();
  }
}

TEST_F(Recepcao, TwoRepliesInOnePieceKeepTheFirst) {
  emCurso(5, ComandoConfirmado);
  chega(resposta(5, 15) + resposta(5, 14));
  EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
  EXPECT_TRUE(estado().BufferRecepcao.conteudo().empty());
}

TEST_F(Recepcao, GarbageBeforeAReplyIsSkipped) {
  emCurso(12, ComandoStatus);
  chega(hex("00 11 22 33"));
  chega(hex("44") + resposta(12, 0, hex("01 02")));
  EXPECT_EQ(c->chegaramDadosRelogio(12), OK);
  EXPECT_EQ(c->getFuncaoRelogio(12), MensagemStatus);
  EXPECT_EQ(c->getDadosRelogio(12), "0102");
}

TEST_F(Recepcao, ClassificationByCommandKind) {
  struct Caso {
    int32_t tipo;
    int funcao;
    FuncaoRelogio esperado;
  } casos[] = {
      {ComandoStatus, 0, MensagemStatus},       {ComandoColeta, 0, MensagemTemDados},
      {ComandoColeta, 15, MensagemNaoTemDados}, {ComandoConfirmado, 15, MensagemOK},
      {ComandoConfirmado, 14, MensagemErro},    {ComandoConfirmado, 0, MensagemDesconhecida},
      {ComandoStatus, 15, MensagemDesconhecida}, {ComandoColeta, 3, MensagemDesconhecida},
  };
  for (const auto& caso : casos) {
    emCurso(7, caso.tipo);
    chega(resposta(7, caso.funcao));
    EXPECT_EQ(c->getFuncaoRelogio(7), caso.esperado) << caso.tipo << "/" << caso.funcao;
    EXPECT_EQ(c->chegaramDadosRelogio(7), OK);
  }
}

TEST_F(Recepcao, ClockOutsideTheTableRecordsNothingButEndsTheWait) {
  emCurso(45, ComandoConfirmado);
  chega(resposta(45, 15));
  EXPECT_EQ(estado().RespostaOK, -1);
  chega(resposta(44, 15));
  EXPECT_EQ(transacao().FalhaComunicacao, -1);
  for (int n = 0; n <= 32; ++n) EXPECT_EQ(c->chegaramDadosRelogio(n), Aguardando);
}

TEST_F(Recepcao, AReplyAfterALateOneIsParsedFromItsOwnStart) {
  // A late reply arrives between commands; the next command's reply must
  // not be read from where the late one ended.
  emCurso(3, ComandoColeta);
  chega(resposta(3, 0, hex("11 22 33 44 55 66")));
  ASSERT_EQ(c->getDadosRelogio(3), "112233445566");
  emCurso(3, ComandoColeta);
  chega(resposta(3, 15));
  EXPECT_EQ(c->getFuncaoRelogio(3), MensagemNaoTemDados);
  EXPECT_EQ(c->getDadosRelogio(3), "");
}

TEST_F(Recepcao, ALineEventSetsTheFailureOnly) {
  emCurso(5, ComandoConfirmado);
  fake->eventoLinha(comm_event::HangUp);
  EventLoop::current().runFor(std::chrono::milliseconds(5));
  EXPECT_EQ(transacao().FalhaComunicacao, -1);
  EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando);
}

}  // namespace
}  // namespace vorn
