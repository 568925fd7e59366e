/* Collects every record of one terminal into a file: none lost, none
 * deleted, each written and synced before the next is asked for.
 * Usage: collect DEVICE CLOCK FILE */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vorn/vorn.h>

/* The sink: the record is durable when it returns 0; nonzero stops the run. */
static int to_file(void* user, int32_t clock, uint64_t index, const char* digits, size_t length) {
  FILE* f = (FILE*)user;
  (void)clock;
  (void)index;
  if (fprintf(f, "%.*s\n", (int)length, digits) < 0 || fflush(f) != 0 || fsync(fileno(f)) != 0) return 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: collect DEVICE CLOCK FILE\n");
    return 2;
  }
  char* end;
  long clock = strtol(argv[2], &end, 10);
  if (*end != '\0' || clock < 0 || clock > 32) {
    fprintf(stderr, "collect: %s is no terminal address (0 to 32)\n", argv[2]);
    return 2;
  }
  FILE* out = fopen(argv[3], "a");
  if (out == NULL) {
    perror(argv[3]);
    return 1;
  }
  vorn_t* v = vorn_new();
  if (v == NULL) {
    fputs("collect: out of memory\n", stderr);
    fclose(out);
    return 1;
  }
  int rc = vorn_InitComPortDevice(v, argv[1], 9600, "N", 8, "1");
  if (rc != 0) { /* the port did not open: 8002 no such port, 8005 busy, 8008 permission denied, ... */
    fprintf(stderr, "collect: cannot open %s: %s (%d)\n", argv[1], vorn_last_error_message(v), rc);
    vorn_free(v);
    fclose(out);
    return 1;
  }
  vorn_collect_result r;
  rc = vorn_collect(v, (int32_t)clock, VORN_CollectionMode_Keeping, NULL, to_file, out, &r);
  int done = rc == 0 && r.end == VORN_CollectionEnd_Done;
  if (rc != 0) fprintf(stderr, "collect: %s (%d)\n", vorn_last_error_message(v), rc);
  else fprintf(stderr, "collect: %llu records stored; %s\n", (unsigned long long)r.stored, r.message);
  vorn_collect_result_free(&r);
  vorn_free(v);
  if (fclose(out) != 0) done = 0;
  return done ? 0 : 1;
}
