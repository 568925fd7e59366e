/* Counts a program's syncs and the bytes it writes to files, and may make
 * each sync slower, as a disk whose flush takes longer than this machine's
 * would; loaded with LD_PRELOAD into the program under test or measured.
 *
 *   COUNT_SYNCS_FILE=/tmp/counts   where the counts are kept (created)
 *   COUNT_SYNCS_UNDER=/tmp/db/     only files whose path starts so (default: every regular file)
 *   SYNC_DELAY_US=5000             microseconds slept after each fsync, fdatasync and
 *                                  sync_file_range of any file (default: none)
 *
 * The file holds five little-endian 64-bit counters, in this order: fsync,
 * fdatasync and sync_file_range calls, write calls and bytes written (write,
 * writev, pwrite, pwritev and their 64-bit names, which SQLite calls). It is
 * mapped shared, so its contents are the counts of the moment, for another
 * process to read at any time, and what the program did up to a SIGKILL. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include "preload_next.h"

enum { FSYNC, FDATASYNC, SYNC_FILE_RANGE, WRITES, BYTES, COUNTERS };

static uint64_t* counts; /* NULL: no file asked for, or it could not be made */

__attribute__((constructor)) static void map_counts(void) {
  const char* path = getenv("COUNT_SYNCS_FILE");
  if (path == NULL || *path == '\0') return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, COUNTERS * sizeof(uint64_t)) != 0) {
    perror("sync_shim: COUNT_SYNCS_FILE");
    if (fd >= 0) close(fd);
    return;
  }
  void* p = mmap(NULL, COUNTERS * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    perror("sync_shim: mmap");
    return;
  }
  counts = p;
}

/* Whether `fd` is one of the files counted. */
static int counted(int fd) {
  if (counts == NULL) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const char* under = getenv("COUNT_SYNCS_UNDER");
  if (under == NULL || *under == '\0') return 1;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return strncmp(target, under, strlen(under)) == 0;
}

static void add(int which, uint64_t n) { __atomic_fetch_add(&counts[which], n, __ATOMIC_RELAXED); }

/* After a real sync: the slow disk's extra time, errno kept. */
static void slow_down(void) {
  static long delay_us = -1; /* -1: not read yet; racing first readers agree */
  long d = __atomic_load_n(&delay_us, __ATOMIC_RELAXED);
  if (d < 0) {
    const char* v = getenv("SYNC_DELAY_US");
    d = v ? strtol(v, NULL, 10) : 0;
    if (d < 0) d = 0;
    __atomic_store_n(&delay_us, d, __ATOMIC_RELAXED);
  }
  if (d == 0) return;
  int saved = errno;
  struct timespec t = {d / 1000000, (d % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = saved;
}

static void wrote(int fd, ssize_t n) {
  if (n < 0 || !counted(fd)) return;
  add(WRITES, 1);
  add(BYTES, (uint64_t)n);
}

int fsync(int fd) {
  NEXT(fsync, sync_fn);
  if (counted(fd)) add(FSYNC, 1);
  int r = real(fd);
  slow_down();
  return r;
}

int fdatasync(int fd) {
  NEXT(fdatasync, sync_fn);
  if (counted(fd)) add(FDATASYNC, 1);
  int r = real(fd);
  slow_down();
  return r;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  NEXT(sync_file_range, range_fn);
  if (counted(fd)) add(SYNC_FILE_RANGE, 1);
  int r = real(fd, offset, nbytes, flags);
  slow_down();
  return r;
}

ssize_t write(int fd, const void* buf, size_t count) {
  NEXT(write, write_fn);
  ssize_t n = real(fd, buf, count);
  wrote(fd, n);
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  NEXT(writev, writev_fn);
  ssize_t n = real(fd, iov, iovcnt);
  wrote(fd, n);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite, pwrite_fn);
  ssize_t n = real(fd, buf, count, offset);
  wrote(fd, n);
  return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  NEXT(pwritev, pwritev_fn);
  ssize_t n = real(fd, iov, iovcnt, offset);
  wrote(fd, n);
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  NEXT(pwrite64, pwrite64_fn);
  ssize_t n = real(fd, buf, count, offset);
  wrote(fd, n);
  return n;
}

ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off64_t offset) {
  NEXT(pwritev64, pwritev64_fn);
  ssize_t n = real(fd, iov, iovcnt, offset);
  wrote(fd, n);
  return n;
}
