/* The C tests' check: a failed condition is printed with its place and
 * counted; main() ends with check_result(). */
#ifndef VORN_TESTS_CAPI_CHECK_H
#define VORN_TESTS_CAPI_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The exit status: 0 if every check held. */
static inline int check_result(void) {
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}

#endif
