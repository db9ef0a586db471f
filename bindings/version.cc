/*
 * Exports the version text from the build's version configuration header.
 */
#include "bindings/velkara.h"

#include "bindings/version_config.h"

extern "C" __attribute__((visibility("default"))) const char* velkara_Version(void) {
  return VELKARA_VERSION_STRING;
}
