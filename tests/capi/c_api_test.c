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
