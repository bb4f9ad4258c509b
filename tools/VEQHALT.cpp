// VEQHALT: tells the service to stop.

#include <stdint.h>
#include <stdio.h>

#include "VEQDLL.h"

int main() {
  APIRET rc;

  rc = VEQHalt();

  printf("VEQHalt RC: %ld\n", static_cast<long>(static_cast<int32_t>(rc)));
  // The shell sees the low 8 bits; a failure whose low 8 bits are zero must not read as 0.
  return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
}
