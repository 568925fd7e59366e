/* LD_PRELOAD shim: the Nth write() to a regular file fails with an errno.
   VORN_FAIL_WRITE=N (from 1) and VORN_FAIL_ERRNO=ENOSPC or EIO. Writes to
   anything else (the serial line, pipes) pass untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  static int count;
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  struct stat st;
  const char* at = getenv("VORN_FAIL_WRITE");
  if (at && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ++count >= atoi(at)) {
    const char* e = getenv("VORN_FAIL_ERRNO");
    errno = e && strcmp(e, "EIO") == 0 ? EIO : ENOSPC;
    return -1;
  }
  return real(fd, buf, n);
}
