/* A C host of the installed library: the header, the version, a call. */
#include <string.h>
#include <vorn/vorn.h>

int main(void) {
  if (strcmp(vorn_version(), VORN_VERSION) != 0) return 1;
  vorn_t* v = vorn_new();
  int32_t r = -1;
  if (v == NULL || vorn_chegaramDadosRelogio(v, 0, &r) != 0 || r != 0) return 2;
  vorn_free(v);
  return 0;
}
