/* Compiles the public header as C and calls through the shared library. */
#include <stdio.h>
#include <string.h>

#include "bindings/velkara.h"

int main(void) {
  const char* version = velkara_Version();
  if (version == NULL || strchr(version, '.') == NULL) {
    fprintf(stderr, "bad version\n");
    return 1;
  }
  return 0;
}
