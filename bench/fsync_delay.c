/* Slows and counts every fsync and fdatasync of a process (LD_PRELOAD), as a
 * disk whose flush takes longer than this machine's would.
 *   VORN_FSYNC_DELAY_US  microseconds slept after each real call (0: none)
 *   VORN_FSYNC_COUNT     a file holding two 64-bit counters, fsync then
 *                        fdatasync, kept up to date as the calls are made, so
 *                        that another process reads them while this one runs
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static long delay_us;
static _Atomic uint64_t* counters;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void setup(void) {
  void* p = dlsym(RTLD_NEXT, "fsync");
  memcpy(&real_fsync, &p, sizeof p);
  p = dlsym(RTLD_NEXT, "fdatasync");
  memcpy(&real_fdatasync, &p, sizeof p);
  const char* d = getenv("VORN_FSYNC_DELAY_US");
  if (d) delay_us = strtol(d, NULL, 10);
  const char* path = getenv("VORN_FSYNC_COUNT");
  if (path && *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ftruncate(fd, 2 * sizeof(uint64_t)) == 0) {
      void* m = mmap(NULL, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) counters = (_Atomic uint64_t*)m;
    }
    if (fd >= 0) close(fd);
  }
}

static void after(int which) {
  if (counters) counters[which]++;
  if (delay_us <= 0) return;
  struct timespec t = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  int saved = errno;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = saved;
}

int fsync(int fd) {
  pthread_once(&once, setup);
  int r = real_fsync ? real_fsync(fd) : (errno = ENOSYS, -1);
  after(0);
  return r;
}

int fdatasync(int fd) {
  pthread_once(&once, setup);
  int r = real_fdatasync ? real_fdatasync(fd) : (errno = ENOSYS, -1);
  after(1);
  return r;
}
