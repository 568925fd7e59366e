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

#include "check.h"

/* Starts the simulator as a child process, reads the device path it prints, and drives one library
   handle through that path from opening to freeing. The checks share the handle and the
   simulator's state, so their order matters: both records are collected before an empty answer is
   expected, and the missing device is tried near the end because it leaves the port closed. Exit
   code 2 means the test could not start, for want of an argument or a pipe; otherwise
   check_result() gives the code. */
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    /* The child's standard output becomes the pipe, so the path the simulator prints reaches the
       parent. */
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execl(argv[1], argv[1], "--clocks", "3", "--records", "2", (char*)NULL);
    /* Reached only if execl fails. _exit skips the stdio flushing and exit handlers inherited from
       the parent. */
    _exit(127);
  }
  /* The parent must drop its own write end: otherwise read() would never see end of file if the
     child died without printing, and the loop below would hang. */
  close(out_pipe[1]);
  char path[256];
  size_t n = 0;
  char c;
  while (n + 1 < sizeof path && read(out_pipe[0], &c, 1) == 1 && c != '\n') path[n++] = c;
  /* The loop stops at 255 characters, so the terminator always fits. */
  path[n] = '\0';
  close(out_pipe[0]);
  CHECK(n > 0);

  CHECK(strcmp(vorn_version(), VORN_VERSION) == 0);
  vorn_t* v = vorn_new();
  CHECK(v != NULL);
  CHECK(vorn_InitComPortDevice(v, path, 9600, "N", 8, "1") == 0);
  int is_open = 0;
  CHECK(vorn_PortOpen(v, &is_open) == 0 && is_open == 1);
  /* A pseudo-terminal has no RS-485 mode; RTS direction works; 7 is no value. */
  CHECK(vorn_setDirectionControl(v, 2) == 8007);
  CHECK(vorn_setDirectionControl(v, 7) == 5);
  CHECK(vorn_setDirectionControl(v, 1) == 0);
  CHECK(vorn_setDirectionControl(v, 0) == 0);
  CHECK(vorn_setEchoSuppression(v, 0) == 0);
  CHECK(vorn_setLowLatency(v, 1) == 0); /* a pseudo-terminal refuses, silently */

  /* Status, then both records, deleting them. */
  CHECK(vorn_baSolicitaStatus(v, 3) == 0);
  /* Starting at -1, which no check expects, shows that the calls really wrote their results. */
  int32_t arrived = -1, function = -1;
  CHECK(vorn_chegaramDadosRelogio(v, 3, &arrived) == 0 && arrived == 1);
  CHECK(vorn_getFuncaoRelogio(v, 3, &function) == 0 && function == 0);
  for (int i = 0; i < 2; ++i) {
    CHECK(vorn_baColetaEliminando(v, 3) == 0);
    CHECK(vorn_getFuncaoRelogio(v, 3, &function) == 0 && function == 2);
    size_t length = 0;
    /* A NULL buffer of size 0 asks for the length alone. The 36 leaves out the terminator, as the
       strlen check below confirms. */
    CHECK(vorn_getDadosRelogio(v, 3, NULL, 0, &length) == 0 && length == 36);
    char small[8];
    CHECK(vorn_getDadosRelogio(v, 3, small, sizeof small, &length) == 5);
    CHECK(vorn_chegaramDadosRelogio(v, 3, &arrived) == 0 && arrived == 1); /* still unread */
    char record[64];
    CHECK(vorn_getDadosRelogio(v, 3, record, sizeof record, &length) == 0);
    CHECK(strlen(record) == 36);
    CHECK(vorn_chegaramDadosRelogio(v, 3, &arrived) == 0 && arrived == 0);
  }
  /* A third collection after two records: the call still succeeds, and only the function code
     tells that there was none. */
  CHECK(vorn_baColetaEliminando(v, 3) == 0);
  CHECK(vorn_getFuncaoRelogio(v, 3, &function) == 0 && function == 1); /* nothing left */

  /* Optional arguments as NULL, the date struct, the arrays. */
  int32_t direction = 2;
  CHECK(vorn_rtEnviaLiberacao(v, 3, 1, NULL, NULL, &direction) == 0);
  CHECK(vorn_rtEnviaLiberacao(v, 3, 1, NULL, NULL, NULL) == 0);
  vorn_date d = {VORN_DATE_TEXT, 0, 0, "2024-01-02 03:04:05"};
  CHECK(vorn_rtAtualizaData(v, 3, &d) == 0);
  /* Only kind changes; the text set above stays in the struct, and the serial is what counts now. */
  d.kind = VORN_DATE_SERIAL;
  d.serial = 45123; /* an integer serial: 16 July 2023 */
  CHECK(vorn_baAtualizaData(v, 3, &d) == 0);
  CHECK(vorn_baAtualizaData(v, 3, NULL) == 0);
  /* Only eight of the sixteen values are given; C sets the rest to 0. */
  int32_t hours[16] = {8, 0, 12, 0, 13, 0, 17, 0};
  CHECK(vorn_baAlteraTurno(v, 3, 1, hours) == 0);
  int32_t days[7] = {1, 1, 1, 1, 1, 0, 0};
  CHECK(vorn_baAlteraJornada(v, 3, 2, days) == 0);
  CHECK(vorn_getFuncaoRelogio(v, 3, &function) == 0 && function == 3);

  /* Errors come back as numbers, with a message. */
  CHECK(vorn_chegaramDadosRelogio(v, 33, &arrived) == 9);
  CHECK(strstr(vorn_last_error_message(v), "33") != NULL);
  CHECK(vorn_baProgramaAmostragem(v, 3, 256) == 5);
  d.kind = VORN_DATE_NULL;
  CHECK(vorn_rtAtualizaData(v, 3, &d) == 94);
  d.kind = VORN_DATE_TEXT;
  d.text = "not a date";
  CHECK(vorn_rtAtualizaData(v, 3, &d) == 13);
  CHECK(vorn_baSolicitaStatus(v, 160) == 5);

  /* Bad text arguments: error 5 with the field named, and nothing sent (a
   * frame sent would leave an outcome in the clock table, emptied first). */
  {
    char emptied[64];
    /* Must come before the refused calls: it takes the outcome of the last accepted command, so
       that arrived == 0 after them means something. */
    CHECK(vorn_getDadosRelogio(v, 3, emptied, sizeof emptied, NULL) == 0);
    const char* c16 = "1234567890123456";
    static char huge[100000];
    /* The last byte stays 0 because the array is static, which makes a string of 99999 characters. */
    memset(huge, '7', sizeof huge - 1);
    vorn_date no_text = {VORN_DATE_TEXT, 0, 0, NULL};
    vorn_date far = {VORN_DATE_LOCAL, INT64_MAX, 0, NULL};
    /* Milliseconds where seconds are expected: 1700000000000 / 31556952 is about 53870.8 years,
       and 1970 + 53870.8 falls in the year 55840 that the message must name. */
    vorn_date ms = {VORN_DATE_LOCAL, 1700000000000, 0, NULL};
    /* Only the last value, 100 at index 15, is out of range, so the message must name the last
       field, fMinuto4. */
    int32_t shift[16] = {8, 0, 12, 0, 13, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 100};
/* Evaluates the call once, into rc_, and prints the actual code and message before a failing
   CHECK. The do/while makes it one statement. */
#define REFUSED(call, excerpt)                                                \
  do {                                                                        \
    int rc_ = (call);                                                         \
    if (rc_ != 5 || strstr(vorn_last_error_message(v), (excerpt)) == NULL)    \
      fprintf(stderr, "%s: %d %s\n", #call, rc_, vorn_last_error_message(v)); \
    CHECK(rc_ == 5 && strstr(vorn_last_error_message(v), (excerpt)) != NULL); \
  } while (0)
    REFUSED(vorn_rtRetiraCartao(v, 3, NULL), "Cartao is NULL");
    REFUSED(vorn_rtInsereCartao(v, 3, c16, NULL), "Senha is NULL");
    REFUSED(vorn_baInsereCartao(v, 3, NULL, 9, 1, 1), "Cartao is NULL");
    REFUSED(vorn_baRetiraCodAlternativo(v, 3, NULL), "CodAlternativo is NULL");
    REFUSED(vorn_baInsereCodAlternativo(v, 3, "123456", NULL), "Cartao is NULL");
    REFUSED(vorn_rtEnviaMsg(v, 3, NULL), "msgDisplay is NULL");
    REFUSED(vorn_baProgramaMsg(v, 3, 1, NULL), "msgDisplay is NULL");
    REFUSED(vorn_baProgramaAcionamento(v, 3, 2, NULL), "tempoAcionamento is NULL");
    REFUSED(vorn_rtAtualizaData(v, 3, &no_text), "date text is NULL");
    REFUSED(vorn_InitComPortDevice(v, path, 9600, NULL, 8, "1"), "Parity is NULL");
    REFUSED(vorn_rtRetiraCartao(v, 3, "1234"), "card number (Cartao) must be 16 digits");
    /* Fourteen digits come before the A, so counting from 1 it is character 15. */
    REFUSED(vorn_baRetiraCartao(v, 3, "00000000000012AB"), "character 15 is not a digit");
    REFUSED(vorn_baRetiraCartao(v, 3, huge), "not 99999 characters");
    REFUSED(vorn_rtInsereCartao(v, 3, c16, "12345"), "password (Senha)");
    REFUSED(vorn_rtEnviaLiberacao(v, 3, 2, "12", NULL, NULL), "Senha");
    REFUSED(vorn_baInsereCodAlternativo(v, 3, "12345x", c16), "CodAlternativo");
    REFUSED(vorn_baProgramaAcionamento(v, 3, 2, "30"), "tempoAcionamento");
    REFUSED(vorn_baAlteraTurno(v, 3, 1, shift), "fMinuto4");
    /* These three bytes are the UTF-8 form of U+20AC; the message names the code point, not the
       bytes. */
    REFUSED(vorn_rtEnviaMsg(v, 3, "\xE2\x82\xAC"), "U+20AC");
    REFUSED(vorn_baAtualizaData(v, 3, &far), "2000 to 2159");
    REFUSED(vorn_rtAtualizaData(v, 3, &ms), "year 55840");
#undef REFUSED
    CHECK(vorn_chegaramDadosRelogio(v, 3, &arrived) == 0 && arrived == 0);
    /* The InitComPortDevice call refused for its NULL parity must not have closed the open port. */
    CHECK(vorn_PortOpen(v, &is_open) == 0 && is_open == 1);
    /* A display text far longer than the display is read no further than it. */
    memcpy(huge, "OLA", 3);
    /* Only the first three characters were replaced, so the text is still 99999 long, yet it is
       accepted here, unlike the card number of that length. */
    CHECK(vorn_rtEnviaMsg(v, 3, huge) == 0);
    CHECK(vorn_getFuncaoRelogio(v, 3, &function) == 0 && function == 3);
  }
  CHECK(vorn_InitComPortDevice(v, "/dev/vorn-no-such-port", 9600, "N", 8, "1") == 8002); /* the real cause */
  CHECK(strstr(vorn_last_error_message(v), "does not exist") != NULL);
  CHECK(vorn_baSolicitaStatus(v, 3) == 8001); /* the port is closed now */
  CHECK(vorn_runFor(1) == 0);
  vorn_free(v);
  /* Freeing NULL must be harmless, as with free(). */
  vorn_free(NULL);

  kill(pid, SIGTERM);
  /* Reaps the child, so it does not stay behind as a zombie. */
  waitpid(pid, NULL, 0);
  return check_result();
}
