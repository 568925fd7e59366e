/* vorn_collect from a plain C host, against the simulator program with
 * replies dropped and late: every record stored exactly once (keeping), or
 * each one either stored once or counted as a possible loss (deleting); the
 * sink's failure, the stop flag, misuse, the exchange settings and report,
 * and the reply time-out in force. The simulator's own record list (its state file) is the oracle.
 * Usage: c_collect_test PATH-OF-vorn-sim */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vorn/vorn.h>

#include "check.h"

enum { CLOCK = 4, MAX_RECORDS = 256, DIGITS = 36 };

typedef struct records {
  size_t count;
  char digits[MAX_RECORDS][DIGITS + 1];
} records;

typedef struct simulator {
  pid_t pid;
  char path[256];
  char state[64];
} simulator;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The records the simulator holds, from its state file: the strings of its
 * "records" list. Returns 0 while the file is not there or not whole. */
static int held(const simulator* s, records* out) {
  FILE* f = fopen(s->state, "r");
  if (!f) return 0;
  static char text[1 << 16];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  const char* p = strstr(text, "\"records\": [");
  if (!p || !strchr(p, ']')) return 0;
  const char* end = strchr(p, ']');
  out->count = 0;
  for (p = strchr(p, '['); (p = strchr(p, '"')) != NULL && p < end; p = strchr(p + 1, '"') + 1) {
    if (out->count == MAX_RECORDS || strcspn(p + 1, "\"") != DIGITS) return 0;
    memcpy(out->digits[out->count], p + 1, DIGITS);
    out->digits[out->count++][DIGITS] = '\0';
  }
  return 1;
}

/* Waits (at most 30 s) until the simulator holds `count` records. */
static int holds(const simulator* s, size_t count, records* out) {
  double deadline = now_s() + 30;
  do {
    if (held(s, out) && out->count == count) return 1;
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
  } while (now_s() < deadline);
  return 0;
}

/* A simulator serving terminal CLOCK with `nrecords` records and the faults
 * given (a NULL-terminated list of arguments). */
static int start(simulator* s, const char* program, int nrecords, const char* const* faults) {
  static int serial = 0;
  snprintf(s->state, sizeof s->state, "/tmp/c_collect_test.%d.%d.json", (int)getpid(), serial++);
  unlink(s->state);
  char count[16], clock[16];
  snprintf(count, sizeof count, "%d", nrecords);
  snprintf(clock, sizeof clock, "%d", CLOCK);
  const char* argv[32] = {program, "--clocks", clock, "--records", count, "--seed", "7", "--state", s->state};
  size_t argc = 9;
  for (; faults && *faults && argc < 31; ++faults) argv[argc++] = *faults;
  argv[argc] = NULL;
  int out[2];
  if (pipe(out) != 0) return 0;
  s->pid = fork();
  if (s->pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(program, (char* const*)argv);
    _exit(127);
  }
  close(out[1]);
  size_t n = 0;
  char c;
  while (n + 1 < sizeof s->path && read(out[0], &c, 1) == 1 && c != '\n') s->path[n++] = c;
  s->path[n] = '\0';
  close(out[0]);
  return n > 0;
}

static void stop_sim(simulator* s) {
  kill(s->pid, SIGTERM);
  waitpid(s->pid, NULL, 0);
  unlink(s->state);
}

/* The sink: keeps what it is given; returns `fail_with` for the record of
 * index `fail_at`. */
typedef struct sink_state {
  records got;
  uint64_t fail_at;
  int fail_with;
  vorn_t* line; /* with `why`: said through vorn_collect_sink_error */
  const char* why;
  int out_of_order;
} sink_state;

static int to_memory(void* user, int32_t clock, uint64_t index, const char* digits, size_t length) {
  sink_state* s = (sink_state*)user;
  if (clock != CLOCK || index != s->got.count || length != strlen(digits)) s->out_of_order = 1;
  if (index == s->fail_at) {
    if (s->why) vorn_collect_sink_error(s->line, s->why);
    return s->fail_with;
  }
  if (s->got.count == MAX_RECORDS || length != DIGITS) return 99;
  memcpy(s->got.digits[s->got.count++], digits, DIGITS + 1);
  return 0;
}

/* Sets the caller's stop flag at the second exchange. */
typedef struct stop_state {
  volatile sig_atomic_t flag;
  int exchanges;
  int reports_sent;
} stop_state;

static void stop_after_two(void* user, const vorn_collect_result* totals, const vorn_exchange_report* report) {
  stop_state* s = (stop_state*)user;
  if (report->attempts >= 1 && report->clock == CLOCK && totals->exchanges >= 1) ++s->reports_sent;
  if (++s->exchanges == 2) s->flag = 1;
}

static const char* const FAULTS[] = {"--drop", "0.1", "--late", "0.05", NULL};

static void faulty_line(const char* program, int32_t mode) {
  enum { N = 60 };
  simulator sim;
  CHECK(start(&sim, program, N, FAULTS));
  records before;
  CHECK(holds(&sim, N, &before));
  vorn_t* v = vorn_new();
  CHECK(vorn_InitComPortDevice(v, sim.path, 9600, "N", 8, "1") == 0);
  sink_state s;
  memset(&s, 0, sizeof s);
  s.fail_at = UINT64_MAX;
  vorn_collect_result r;
  CHECK(vorn_collect(v, CLOCK, mode, NULL, to_memory, &s, &r) == 0);
  CHECK(r.end == VORN_CollectionEnd_Done);
  CHECK(r.mode == mode && r.clock == CLOCK && r.stored == s.got.count);
  CHECK(r.message != NULL);
  CHECK(!s.out_of_order);
  CHECK(r.failed_exchanges > 0); /* the faults did happen */
  if (r.end != VORN_CollectionEnd_Done) fprintf(stderr, "mode %d: %s\n", (int)mode, r.message);
  records after;
  if (mode == VORN_CollectionMode_Keeping) {
    /* Every record once, in the terminal's order, and none deleted. */
    CHECK(s.got.count == N);
    for (size_t i = 0; i < s.got.count && i < N; ++i) CHECK(strcmp(s.got.digits[i], before.digits[i]) == 0);
    CHECK(r.possible_loss_count == 0 && r.possible_losses == NULL);
    CHECK(holds(&sim, N, &after));
  } else {
    /* Each stored record is one of the terminal's, in its order, once; each
     * one missing is covered by a reported possible loss. */
    size_t j = 0;
    for (size_t i = 0; i < s.got.count; ++i) {
      while (j < N && strcmp(before.digits[j], s.got.digits[i]) != 0) ++j;
      CHECK(j < N); /* found, after the one stored before it */
      ++j;
    }
    CHECK(N - s.got.count <= r.possible_loss_count);
    for (size_t i = 0; i < r.possible_loss_count; ++i) {
      CHECK(r.possible_losses[i].index <= r.stored);
      CHECK(r.possible_losses[i].cause >= VORN_LossCause_NoValidReply &&
            r.possible_losses[i].cause <= VORN_LossCause_LateReply);
    }
    for (size_t i = 0; i < r.rejected_count; ++i) CHECK(r.rejected[i].digits != NULL);
    CHECK(holds(&sim, 0, &after)); /* the terminal has none left */
  }
  vorn_collect_result_free(&r);
  CHECK(r.message == NULL && r.possible_losses == NULL);
  vorn_collect_result_free(&r); /* again: nothing */
  vorn_free(v);
  stop_sim(&sim);
}

/* What ends a run early, on a clean line. */
static void early_ends(const char* program) {
  enum { N = 8 };
  simulator sim;
  CHECK(start(&sim, program, N, NULL));
  records before;
  CHECK(holds(&sim, N, &before));
  vorn_t* v = vorn_new();
  CHECK(vorn_InitComPortDevice(v, sim.path, 9600, "N", 8, "1") == 0);

  /* A sink that fails: keeping stops there, its pointer back at the save. */
  sink_state s;
  memset(&s, 0, sizeof s);
  s.fail_at = 3;
  s.fail_with = 7;
  vorn_collect_result r;
  CHECK(vorn_collect(v, CLOCK, VORN_CollectionMode_Keeping, NULL, to_memory, &s, &r) == 0);
  CHECK(r.end == VORN_CollectionEnd_SinkFailed && r.stored == 3 && s.got.count == 3);
  CHECK(strstr(r.message, "returned 7") != NULL);
  CHECK(r.unstored == NULL);
  vorn_collect_result_free(&r);

  /* Deleting: the record the terminal removed comes back in `unstored`. */
  memset(&s, 0, sizeof s);
  s.fail_at = 2;
  s.fail_with = -1;
  s.line = v;
  s.why = "disk full";
  CHECK(vorn_collect(v, CLOCK, VORN_CollectionMode_Deleting, NULL, to_memory, &s, &r) == 0);
  CHECK(r.end == VORN_CollectionEnd_SinkFailed && r.stored == 2);
  CHECK(strstr(r.message, "disk full") != NULL && strstr(r.message, "returned") == NULL);
  CHECK(r.unstored != NULL && strcmp(r.unstored, before.digits[2]) == 0);
  vorn_collect_result_free(&r);

  /* The caller's stop flag, set between exchanges, ends the run there; the
   * exchanged callback sees every exchange's report. */
  stop_state st;
  memset(&st, 0, sizeof st);
  vorn_collect_options o;
  vorn_collect_options_init(&o);
  CHECK(o.checkpoint_every == 32 && o.retries == 8 && o.resume == 1 && o.verify == 0);
  CHECK(o.reply_timeout_ms == VORN_UNSET && o.record_digits == VORN_UNSET && o.stop == NULL);
  o.stop = &st.flag;
  o.exchanged = stop_after_two;
  o.exchanged_user = &st;
  memset(&s, 0, sizeof s);
  s.fail_at = UINT64_MAX;
  CHECK(vorn_collect(v, CLOCK, VORN_CollectionMode_Keeping, &o, to_memory, &s, &r) == 0);
  CHECK(r.end == VORN_CollectionEnd_Stopped);
  /* After the stop, the closing save at most, with its retries. */
  CHECK(st.exchanges >= 2 && st.exchanges <= 2 + o.retries && st.reports_sent == st.exchanges);
  CHECK(r.stored + 3 <= N - 2); /* ended long before the last record */
  vorn_collect_result_free(&r);

  /* Misuse: an error number, nothing run, a result safe to free. */
  struct {
    int32_t clock, mode, checkpoint_every, record_digits, seq_offset, seq_length;
    vorn_sink_fn sink;
    int expected;
  } misuse[] = {
      {CLOCK, 2, 32, VORN_UNSET, VORN_UNSET, VORN_UNSET, to_memory, 5},
      {CLOCK, -1, 32, VORN_UNSET, VORN_UNSET, VORN_UNSET, to_memory, 5},
      {CLOCK, 0, 0, VORN_UNSET, VORN_UNSET, VORN_UNSET, to_memory, 5},
      {CLOCK, 0, 32, 0, VORN_UNSET, VORN_UNSET, to_memory, 5},
      {CLOCK, 0, 32, 36, 30, 8, to_memory, 5}, /* the sequence field ends past the record */
      {CLOCK, 1, 32, VORN_UNSET, VORN_UNSET, VORN_UNSET, NULL, 5},
      {-1, 0, 32, VORN_UNSET, VORN_UNSET, VORN_UNSET, to_memory, 5}, /* no frame can carry it */
  };
  for (size_t i = 0; i < sizeof misuse / sizeof misuse[0]; ++i) {
    vorn_collect_options_init(&o);
    o.checkpoint_every = misuse[i].checkpoint_every;
    o.record_digits = misuse[i].record_digits;
    o.sequence_offset = misuse[i].seq_offset;
    o.sequence_length = misuse[i].seq_length;
    memset(&r, 0xAB, sizeof r);
    int rc = vorn_collect(v, misuse[i].clock, misuse[i].mode, &o, misuse[i].sink, &s, &r);
    if (rc != misuse[i].expected) fprintf(stderr, "misuse %zu: %d %s\n", i, rc, vorn_last_error_message(v));
    CHECK(rc == misuse[i].expected);
    CHECK(vorn_last_error_kind(v) == VORN_ERROR_RUNTIME);
    CHECK(r.message == NULL && r.owner_ == NULL);
    vorn_collect_result_free(&r);
  }
  CHECK(vorn_collect(v, CLOCK, 0, NULL, to_memory, &s, NULL) == 5);
  CHECK(holds(&sim, N - 3, &before)); /* only the deleting run's three went */

  /* A closed port is an end of the run, not an error. */
  CHECK(vorn_ClosePort(v) == 0);
  CHECK(vorn_collect(v, CLOCK, VORN_CollectionMode_Keeping, NULL, to_memory, &s, &r) == 0);
  CHECK(r.end == VORN_CollectionEnd_LineLost && r.stored == 0);
  vorn_collect_result_free(&r);
  vorn_free(v);
  stop_sim(&sim);
}

/* The exchange settings, the last exchange's report, the line's latency and
 * the direction control. */
static void exchanges(const char* program) {
  simulator sim;
  CHECK(start(&sim, program, 1, NULL));
  vorn_t* v = vorn_new();
  CHECK(vorn_InitComPortDevice(v, sim.path, 9600, "N", 8, "1") == 0);
  vorn_exchange_report x;
  CHECK(vorn_lastExchange(v, &x) == 0 && x.end == VORN_ExchangeEnd_NotSent && x.clock == -1);

  vorn_exchange_options o;
  vorn_exchange_options_init(&o);
  CHECK(o.attempts == VORN_UNSET && o.reply_timeout_ms == VORN_UNSET && o.late_window_ms == VORN_UNSET);
  o.reply_timeout_ms = 321;
  CHECK(vorn_setNextExchangeOptions(v, &o) == 0);
  CHECK(vorn_baSolicitaStatus(v, CLOCK) == 0);
  CHECK(vorn_lastExchange(v, &x) == 0);
  CHECK(x.end == VORN_ExchangeEnd_Reply && x.clock == CLOCK && x.kind == VORN_ExchangeKind_Status);
  CHECK(x.attempts == 1 && x.reply_timeout_ms == 321 && x.elapsed_us > 0);

  /* A silent address: the kind's attempts, each with the kind's time-out. */
  o.attempts = 2;
  o.reply_timeout_ms = 30;
  o.late_window_ms = 0;
  CHECK(vorn_setExchangeOptions(v, VORN_ExchangeKind_Status, &o) == 0);
  CHECK(vorn_baSolicitaStatus(v, CLOCK + 1) == 0);
  CHECK(vorn_lastExchange(v, &x) == 0);
  CHECK(x.end == VORN_ExchangeEnd_TimedOut && x.attempts == 2 && x.reply_timeout_ms == 30);
  vorn_line_latency l;
  CHECK(vorn_lineLatency(v, &l) == 0 && l.samples >= 1 && l.reply_bound_ms > 0);
  CHECK(x.latency.samples == l.samples);

  struct {
    int32_t kind, attempts, timeout, late;
  } refused[] = {
      {VORN_ExchangeKind_Command, 0, VORN_UNSET, VORN_UNSET},
      {VORN_ExchangeKind_Command, VORN_UNSET, 0, VORN_UNSET},
      {VORN_ExchangeKind_Command, VORN_UNSET, VORN_UNSET, 60001},
      {VORN_ExchangeKind_Command + 1, 1, VORN_UNSET, VORN_UNSET},
      {-1, 1, VORN_UNSET, VORN_UNSET},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    vorn_exchange_options bad = {refused[i].attempts, refused[i].timeout, refused[i].late};
    CHECK(vorn_setExchangeOptions(v, refused[i].kind, &bad) == 5);
    CHECK(vorn_last_error_kind(v) == VORN_ERROR_RUNTIME);
  }
  CHECK(vorn_setNextExchangeOptions(v, NULL) == 0); /* NULL: every field unset */
  CHECK(vorn_lastExchange(v, NULL) == 5 && vorn_lineLatency(v, NULL) == 5);

  int32_t d = -1;
  CHECK(vorn_directionControl(v, &d) == 0 && d == VORN_DirectionControl_Dtr);
  CHECK(vorn_setDirectionControl(v, VORN_DirectionControl_Rts) == 0);
  CHECK(vorn_directionControl(v, &d) == 0 && d == VORN_DirectionControl_Rts);
  CHECK(vorn_setDirectionControl(v, VORN_DirectionControl_KernelRs485) == 8007);
  CHECK(vorn_last_error_kind(v) == VORN_ERROR_DEVICE);
  CHECK(vorn_directionControl(v, &d) == 0 && d == VORN_DirectionControl_Rts);
  CHECK(vorn_last_error_kind(v) == VORN_ERROR_NONE);
  vorn_free(v);
  stop_sim(&sim);
}

/* The reply time-out in force: read, put back, and what the next command
 * of a kind with no time-out of its own waits for. */
static void reply_timeout_in_force(const char* program) {
  simulator sim;
  CHECK(start(&sim, program, 1, NULL));
  vorn_t* v = vorn_new();
  CHECK(vorn_InitComPortDevice(v, sim.path, 9600, "N", 8, "1") == 0);
  int32_t ms = -1;
  CHECK(vorn_replyTimeoutInForce(v, &ms) == 0 && ms == 200);

  /* Nothing answers yet: the time-out set is the one each attempt waits. */
  CHECK(vorn_setReplyTimeoutInForce(v, 35) == 0);
  CHECK(vorn_replyTimeoutInForce(v, &ms) == 0 && ms == 35);
  CHECK(vorn_baSolicitaStatus(v, CLOCK + 1) == 0);
  vorn_exchange_report x;
  CHECK(vorn_lastExchange(v, &x) == 0 && x.end == VORN_ExchangeEnd_TimedOut && x.reply_timeout_ms == 35);

  /* A card command leaves its own in force; the host puts its own back. */
  CHECK(vorn_rtInsereCartao(v, CLOCK, "0000000000012345", "123456") == 0);
  CHECK(vorn_replyTimeoutInForce(v, &ms) == 0 && ms == 400);
  CHECK(vorn_setReplyTimeoutInForce(v, 35) == 0);
  CHECK(vorn_replyTimeoutInForce(v, &ms) == 0 && ms == 35);

  /* Below 1 ms is the library's invalid argument, and changes nothing. */
  const int32_t refused[] = {0, -1, INT32_MIN};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    CHECK(vorn_setReplyTimeoutInForce(v, refused[i]) == 5);
    CHECK(vorn_last_error_kind(v) == VORN_ERROR_RUNTIME);
    CHECK(strstr(vorn_last_error_message(v), "reply time-out must be 1 or more") != NULL);
  }
  CHECK(vorn_replyTimeoutInForce(v, &ms) == 0 && ms == 35);
  CHECK(vorn_replyTimeoutInForce(v, NULL) == 5);

  /* The wait for a quiet line after a reading: nothing came, nothing sent. */
  int32_t frames = -1;
  CHECK(vorn_baColetaMantendo(v, CLOCK) == 0);
  CHECK(vorn_awaitQuiet(v, CLOCK, &frames) == 0 && frames == 0);
  CHECK(vorn_awaitQuiet(v, 33, &frames) == 9 && vorn_awaitQuiet(v, CLOCK, NULL) == 5);
  CHECK(vorn_replyTimeoutInForce(NULL, &ms) == 5 && vorn_setReplyTimeoutInForce(NULL, 100) == 5);
  vorn_free(v);
  stop_sim(&sim);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  faulty_line(argv[1], VORN_CollectionMode_Keeping);
  faulty_line(argv[1], VORN_CollectionMode_Deleting);
  early_ends(argv[1]);
  exchanges(argv[1]);
  reply_timeout_in_force(argv[1]);
  return check_result();
}
