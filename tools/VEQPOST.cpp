// VEQPOST event: signals an event by its name.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "VEQDLL.h"

int main(int argc, char* argv[]) {
  char event[13];
  APIRET rc;

  if (argc < 2) {
    fputs("Event Name Missing.", stdout);
    return -51;
  }
  if (strlen(argv[1]) > 12) {
    fputs("Event Name Too Long.", stdout);
    return -52;
  }
  memcpy(event, argv[1], strlen(argv[1]) + 1);

  rc = VEQSignalEvent(event, 0);

  printf("VEQSignalEvent RC: %ld\n", static_cast<long>(static_cast<int32_t>(rc)));
  // The shell sees the low 8 bits; a failure whose low 8 bits are zero must not read as 0.
  return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
}
