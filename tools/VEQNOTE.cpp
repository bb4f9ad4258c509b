// VEQNOTE text: adds a text of up to 112 characters to the service's log.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "VEQDLL.h"

int main(int argc, char* argv[]) {
  char LogData[117];
  APIRET rc;

  if (argc < 2) {
    fputs("Text Missing.", stdout);
    return -1;
  }
  if (strlen(argv[1]) > 112) {
    fputs("Text Too Long.", stdout);
    return -2;
  }
  memcpy(LogData, argv[1], strlen(argv[1]) + 1);

  rc = VEQAddToLog(LogData);

  printf("VEQAddToLog RC: %ld\n", static_cast<long>(static_cast<int32_t>(rc)));
  // The shell sees the low 8 bits; a failure whose low 8 bits are zero must not read as 0.
  return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
}
