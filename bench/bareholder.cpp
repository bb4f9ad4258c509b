// A holder without a keeper, the yardstick for VEQWAIT's: holds the post, runs the command,
// waits for it, ends the hold. No process group, no guardian, no beats, no signals passed.
//
//   bareholder TASK EVENT COMMAND [ARG...]     exits 0 when the post was consumed

#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VEQDLL.h"

int main(int argc, char* argv[]) {
  if (argc < 4) return fputs("usage: bareholder TASK EVENT COMMAND [ARG...]\n", stderr), 2;
  const char* events[] = {argv[2]};
  uint32_t taken = 0, deliveries = 0;
  int32_t hold = -1;
  APIRET rc = VEQHoldEvents(argv[1], events, 1, VEQ_WAIT_FOREVER, 0, 0, &taken, &deliveries, &hold);
  if (rc != 0) return fprintf(stderr, "bareholder: hold: %d\n", static_cast<int32_t>(rc)), 1;
  pid_t pid = -1;
  int status = 0;
  bool ran = posix_spawnp(&pid, argv[3], nullptr, nullptr, argv + 3, environ) == 0 && waitpid(pid, &status, 0) == pid &&
             WIFEXITED(status) && WEXITSTATUS(status) == 0;
  rc = VEQEndHold(hold, ran ? VEQ_HOLD_DONE : VEQ_HOLD_RELEASE);
  printf("VEQWait RC: %d\n", static_cast<int32_t>(rc));
  return ran && rc == 0 ? 0 : 1;
}
