/* For LD_PRELOAD shims that wrap the C library's write and sync calls: the
 * functions' types, and NEXT, which finds the definition the shim hides. */
#ifndef VORN_SUPPORT_PRELOAD_NEXT_H
#define VORN_SUPPORT_PRELOAD_NEXT_H

#ifndef _GNU_SOURCE
#error "define _GNU_SOURCE before the first include (RTLD_NEXT, off64_t)"
#endif
#include <dlfcn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>

typedef int (*sync_fn)(int);
typedef int (*range_fn)(int, off64_t, off64_t, unsigned int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwritev_fn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*pwritev64_fn)(int, const struct iovec*, int, off64_t);

/* The next definition of `name`, looked up once; `real` holds it. Atomic:
 * a program's threads may call at once. Through memcpy: ISO C has no cast
 * from an object pointer to a function pointer. */
#define NEXT(name, type)                                    \
  static type found_##name;                                 \
  type real;                                                \
  __atomic_load(&found_##name, &real, __ATOMIC_ACQUIRE);    \
  if (real == NULL) {                                       \
    void* p = dlsym(RTLD_NEXT, #name);                      \
    memcpy(&real, &p, sizeof p);                            \
    __atomic_store(&found_##name, &real, __ATOMIC_RELEASE); \
  }

#endif
