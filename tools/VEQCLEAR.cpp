// VEQCLEAR action [name] [event name]: resets an event by task (T), event (E) or both (B).

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "VEQDLL.h"

int main(int argc, char* argv[]) {
  struct {
    int16_t action;
    char first[13];
    char second[13];
  } reset;
  APIRET rc;
  char msg[32];

  static const struct {
    int32_t code;
    const char* text;
  } words[] = {
      {-53, "VEQ Not Active."},     {-54, "Error Testing for VEQ."}, {-55, "Error Transacting with VEQ."},
      {-56, "Error Closing Pipe."}, {-57, "Error Opening Pipe."},
  };

  if (argc < 2) {
    fputs("Action Missing.", stdout);
    return -61;
  }
  switch (argv[1][0]) {
    case 'T': reset.action = 4; break;
    case 'E': reset.action = 5; break;
    case 'B': reset.action = 6; break;
    default: fputs("Invalid Action Code.", stdout); return -63;
  }

  if (reset.action == 5) {
    if (argc < 3) {
      fputs("Event Name Missing.", stdout);
      return -51;
    }
    if (strlen(argv[2]) > 12) {
      fputs("Event Name Too Long.", stdout);
      return -52;
    }
  } else {
    if (argc < 3) {
      fputs("Task Name Missing.", stdout);
      return -59;
    }
    if (reset.action == 6 && argc < 4) {
      fputs("Event Name Missing.", stdout);
      return -51;
    }
    // A task name that is too long shares the event's message; only the code differs.
    if (strlen(argv[2]) > 12) {
      fputs("Event Name Too Long.", stdout);
      return -60;
    }
    if (reset.action == 6 && strlen(argv[3]) > 12) {
      fputs("Event Name Too Long.", stdout);
      return -52;
    }
  }

  memcpy(reset.first, argv[2], strlen(argv[2]) + 1);
  if (reset.action == 6)
    memcpy(reset.second, argv[3], strlen(argv[3]) + 1);
  else
    memcpy(reset.second, "            ", 13);

  rc = VEQResetEvent(reset.action, reset.first, reset.second, 0);

  if (rc != 0) {
    const char* text = "Unexpected Error.";
    for (const auto& w : words)
      if (w.code == static_cast<int32_t>(rc)) text = w.text;
    memcpy(msg, text, strlen(text) + 1);
    printf("%s\n", msg);
  }
  printf("VEQReset RC: %ld\n", static_cast<long>(static_cast<int32_t>(rc)));
  // The shell sees the low 8 bits; a failure whose low 8 bits are zero must not read as 0.
  return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
}
