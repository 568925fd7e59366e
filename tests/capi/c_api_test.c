/* A plain C host of the library, against the simulator program: compiled as
 * C, it proves that vorn.h is C and that the C interface works end to end.
 * Usage: c_api_test PATH-OF-vorn-sim */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vorn/vorn.h>

static int falhas = 0;
#define CONFERE(cond)                                                   \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++falhas;                                                         \
    }                                                                   \
  } while (0)

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int tubo[2];
  if (pipe(tubo) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(tubo[1], 1);
    close(tubo[0]);
    close(tubo[1]);
    execl(argv[1], argv[1], "--clocks", "3", "--records", "2", (char*)NULL);
    _exit(127);
  }
  close(tubo[1]);
  char caminho[256];
  size_t n = 0;
  char c;
  while (n + 1 < sizeof caminho && read(tubo[0], &c, 1) == 1 && c != '\n') caminho[n++] = c;
  caminho[n] = '\0';
  close(tubo[0]);
  CONFERE(n > 0);

  CONFERE(strcmp(vorn_version(), VORN_VERSION) == 0);
  vorn_t* v = vorn_new();
  CONFERE(v != NULL);
  CONFERE(vorn_InitComPortDevice(v, caminho, 9600, "N", 8, "1") == 0);
  int aberta = 0;
  CONFERE(vorn_PortOpen(v, &aberta) == 0 && aberta == 1);
  /* A pseudo-terminal has no RS-485 mode; RTS direction works; 7 is no value. */
  CONFERE(vorn_setDirectionControl(v, 2) == 8007);
  CONFERE(vorn_setDirectionControl(v, 7) == 5);
  CONFERE(vorn_setDirectionControl(v, 1) == 0);
  CONFERE(vorn_setDirectionControl(v, 0) == 0);
  CONFERE(vorn_setEchoSuppression(v, 0) == 0);
  CONFERE(vorn_setLowLatency(v, 1) == 0); /* a pseudo-terminal refuses, silently */

  /* Status, then both records, deleting them. */
  CONFERE(vorn_baSolicitaStatus(v, 3) == 0);
  int32_t resposta = -1, funcao = -1;
  CONFERE(vorn_chegaramDadosRelogio(v, 3, &resposta) == 0 && resposta == 1);
  CONFERE(vorn_getFuncaoRelogio(v, 3, &funcao) == 0 && funcao == 0);
  for (int i = 0; i < 2; ++i) {
    CONFERE(vorn_baColetaEliminando(v, 3) == 0);
    CONFERE(vorn_getFuncaoRelogio(v, 3, &funcao) == 0 && funcao == 2);
    size_t comprimento = 0;
    CONFERE(vorn_getDadosRelogio(v, 3, NULL, 0, &comprimento) == 0 && comprimento == 36);
    char pequeno[8];
    CONFERE(vorn_getDadosRelogio(v, 3, pequeno, sizeof pequeno, &comprimento) == 5);
    CONFERE(vorn_chegaramDadosRelogio(v, 3, &resposta) == 0 && resposta == 1); /* still unread */
    char registro[64];
    CONFERE(vorn_getDadosRelogio(v, 3, registro, sizeof registro, &comprimento) == 0);
    CONFERE(strlen(registro) == 36);
    CONFERE(vorn_chegaramDadosRelogio(v, 3, &resposta) == 0 && resposta == 0);
  }
  CONFERE(vorn_baColetaEliminando(v, 3) == 0);
  CONFERE(vorn_getFuncaoRelogio(v, 3, &funcao) == 0 && funcao == 1); /* nothing left */

  /* Optional arguments as NULL, the date struct, the arrays. */
  int32_t direcao = 2;
  CONFERE(vorn_rtEnviaLiberacao(v, 3, 1, NULL, NULL, &direcao) == 0);
  CONFERE(vorn_rtEnviaLiberacao(v, 3, 1, NULL, NULL, NULL) == 0);
  vorn_date d = {VORN_DATE_TEXT, 0, 0, "2024-01-02 03:04:05"};
  CONFERE(vorn_rtAtualizaData(v, 3, &d) == 0);
  CONFERE(vorn_baAtualizaData(v, 3, NULL) == 0);
  int32_t horas[16] = {8, 0, 12, 0, 13, 0, 17, 0};
  CONFERE(vorn_baAlteraTurno(v, 3, 1, horas) == 0);
  int32_t dias[7] = {1, 1, 1, 1, 1, 0, 0};
  CONFERE(vorn_baAlteraJornada(v, 3, 2, dias) == 0);
  CONFERE(vorn_getFuncaoRelogio(v, 3, &funcao) == 0 && funcao == 3);

  /* Errors come back as numbers, with a message. */
  CONFERE(vorn_chegaramDadosRelogio(v, 33, &resposta) == 9);
  CONFERE(strstr(vorn_last_error_message(v), "33") != NULL);
  CONFERE(vorn_baProgramaAmostragem(v, 3, 256) == 5);
  d.kind = VORN_DATE_NULL;
  CONFERE(vorn_rtAtualizaData(v, 3, &d) == 94);
  d.kind = VORN_DATE_TEXT;
  d.text = "not a date";
  CONFERE(vorn_rtAtualizaData(v, 3, &d) == 13);
  CONFERE(vorn_baSolicitaStatus(v, 160) == 5);

  /* Bad text arguments: error 5 with the field named, and nothing sent (a
   * frame sent would leave an outcome in the clock table, emptied first). */
  {
    char vazio[64];
    CONFERE(vorn_getDadosRelogio(v, 3, vazio, sizeof vazio, NULL) == 0);
    const char* c16 = "1234567890123456";
    static char grande[100000];
    memset(grande, '7', sizeof grande - 1);
    vorn_date sem_texto = {VORN_DATE_TEXT, 0, 0, NULL};
    vorn_date longe = {VORN_DATE_LOCAL, INT64_MAX, 0, NULL};
    vorn_date ms = {VORN_DATE_LOCAL, 1700000000000, 0, NULL};
    int32_t turno[16] = {8, 0, 12, 0, 13, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 100};
#define RECUSA(chamada, trecho)                                                  \
  do {                                                                           \
    int rc_ = (chamada);                                                         \
    if (rc_ != 5 || strstr(vorn_last_error_message(v), (trecho)) == NULL)        \
      fprintf(stderr, "%s: %d %s\n", #chamada, rc_, vorn_last_error_message(v)); \
    CONFERE(rc_ == 5 && strstr(vorn_last_error_message(v), (trecho)) != NULL);   \
  } while (0)
    RECUSA(vorn_rtRetiraCartao(v, 3, NULL), "Cartao is NULL");
    RECUSA(vorn_rtInsereCartao(v, 3, c16, NULL), "Senha is NULL");
    RECUSA(vorn_baInsereCartao(v, 3, NULL, 9, 1, 1), "Cartao is NULL");
    RECUSA(vorn_baRetiraCodAlternativo(v, 3, NULL), "CodAlternativo is NULL");
    RECUSA(vorn_baInsereCodAlternativo(v, 3, "123456", NULL), "Cartao is NULL");
    RECUSA(vorn_rtEnviaMsg(v, 3, NULL), "msgDisplay is NULL");
    RECUSA(vorn_baProgramaMsg(v, 3, 1, NULL), "msgDisplay is NULL");
    RECUSA(vorn_baProgramaAcionamento(v, 3, 2, NULL), "tempoAcionamento is NULL");
    RECUSA(vorn_rtAtualizaData(v, 3, &sem_texto), "date text is NULL");
    RECUSA(vorn_InitComPortDevice(v, caminho, 9600, NULL, 8, "1"), "Parity is NULL");
    RECUSA(vorn_rtRetiraCartao(v, 3, "1234"), "card number (Cartao) must be 16 digits");
    RECUSA(vorn_baRetiraCartao(v, 3, "00000000000012AB"), "character 15 is not a digit");
    RECUSA(vorn_baRetiraCartao(v, 3, grande), "not 99999 characters");
    RECUSA(vorn_rtInsereCartao(v, 3, c16, "12345"), "password (Senha)");
    RECUSA(vorn_rtEnviaLiberacao(v, 3, 2, "12", NULL, NULL), "Senha");
    RECUSA(vorn_baInsereCodAlternativo(v, 3, "12345x", c16), "CodAlternativo");
    RECUSA(vorn_baProgramaAcionamento(v, 3, 2, "30"), "tempoAcionamento");
    RECUSA(vorn_baAlteraTurno(v, 3, 1, turno), "fMinuto4");
    RECUSA(vorn_rtEnviaMsg(v, 3, "\xE2\x82\xAC"), "U+20AC");
    RECUSA(vorn_baAtualizaData(v, 3, &longe), "2000 to 2159");
    RECUSA(vorn_rtAtualizaData(v, 3, &ms), "year 55840");
#undef RECUSA
    CONFERE(vorn_chegaramDadosRelogio(v, 3, &resposta) == 0 && resposta == 0);
    CONFERE(vorn_PortOpen(v, &aberta) == 0 && aberta == 1);
    /* A display text far longer than the display is read no further than it. */
    memcpy(grande, "OLA", 3);
    CONFERE(vorn_rtEnviaMsg(v, 3, grande) == 0);
    CONFERE(vorn_getFuncaoRelogio(v, 3, &funcao) == 0 && funcao == 3);
  }
  CONFERE(vorn_InitComPortDevice(v, "/dev/vorn-no-such-port", 9600, "N", 8, "1") == 8002); /* the real cause */
  CONFERE(strstr(vorn_last_error_message(v), "does not exist") != NULL);
  CONFERE(vorn_baSolicitaStatus(v, 3) == 8001); /* the port is closed now */
  CONFERE(vorn_runFor(1) == 0);
  vorn_free(v);
  vorn_free(NULL);

  kill(pid, SIGTERM);
  waitpid(pid, NULL, 0);
  if (falhas) fprintf(stderr, "%d checks failed\n", falhas);
  return falhas ? 1 : 0;
}
