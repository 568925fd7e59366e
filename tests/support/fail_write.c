/* Fails the Nth write to one file, or to one class of descriptor, with the
 * error asked for; loaded with LD_PRELOAD into a program under test.
 *
 *   FAIL_WRITE_PATH=/tmp/out.csv  writes to this file (resolved through /proc/self/fd)
 *   FAIL_WRITE_CLASS=regular      or: writes to any regular file, pipe, tty or socket
 *   FAIL_WRITE_NTH=3              the 3rd matching write fails (1 = the first)
 *   FAIL_WRITE_ERRNO=ENOSPC       ENOSPC (default) or EIO
 *   FAIL_WRITE_STICKY=1           every matching write after the Nth fails too (a full disk stays full)
 *
 * write, writev, pwrite and pwritev (and their 64-bit names, which SQLite
 * calls) count alike. Nothing of the failed write reaches the file. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include "support/preload_next.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long matched;

static int matches(int fd) {
  const char* path = getenv("FAIL_WRITE_PATH");
  const char* cls = getenv("FAIL_WRITE_CLASS");
  if (path != NULL && *path != '\0') {
    char link[64], target[PATH_MAX], wanted[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    /* The file may not exist before the program creates it. */
    if (realpath(path, wanted) == NULL) snprintf(wanted, sizeof wanted, "%s", path);
    return strcmp(target, wanted) == 0;
  }
  if (cls != NULL && *cls != '\0') {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    if (strcmp(cls, "regular") == 0) return S_ISREG(st.st_mode);
    if (strcmp(cls, "pipe") == 0) return S_ISFIFO(st.st_mode);
    if (strcmp(cls, "tty") == 0) return S_ISCHR(st.st_mode) && isatty(fd);
    if (strcmp(cls, "socket") == 0) return S_ISSOCK(st.st_mode);
  }
  return 0;
}

/* True if this write is to fail (errno is then set). */
static int fails(int fd) {
  if (!matches(fd)) return 0;
  const char* nth = getenv("FAIL_WRITE_NTH");
  const char* err = getenv("FAIL_WRITE_ERRNO");
  const char* sticky = getenv("FAIL_WRITE_STICKY");
  long n = nth != NULL ? strtol(nth, NULL, 10) : 1;
  pthread_mutex_lock(&lock);
  long k = ++matched;
  pthread_mutex_unlock(&lock);
  if (k == n || (k > n && sticky != NULL && strcmp(sticky, "1") == 0)) {
    errno = err != NULL && strcmp(err, "EIO") == 0 ? EIO : ENOSPC;
    return 1;
  }
  return 0;
}

ssize_t write(int fd, const void* buf, size_t count) {
  NEXT(write, write_fn);
  if (fails(fd)) return -1;
  return real(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  NEXT(writev, writev_fn);
  if (fails(fd)) return -1;
  return real(fd, iov, iovcnt);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite, pwrite_fn);
  if (fails(fd)) return -1;
  return real(fd, buf, count, offset);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  NEXT(pwritev, pwritev_fn);
  if (fails(fd)) return -1;
  return real(fd, iov, iovcnt, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  NEXT(pwrite64, pwrite64_fn);
  if (fails(fd)) return -1;
  return real(fd, buf, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off64_t offset) {
  NEXT(pwritev64, pwritev64_fn);
  if (fails(fd)) return -1;
  return real(fd, iov, iovcnt, offset);
}
