/*
 * Refuses a directory with no database file or whose lock a process holds, and only then has the
 * store examined; failures go to stderr, the ok line to stdout.
 */
#include "cli/check.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "base/lockfile.h"
#include "engine/factory.h"

namespace veq {

int check(const std::string& dir) {
  // Returns 1 so that each refusal below can end the check with its exit status.
  auto fail = [](const std::string& message) {
    fprintf(stderr, "veqd: %s\n", message.c_str());
    return 1;
  };
  const std::string db = dir + "/veq.db";
  struct stat st;
  if (stat(db.c_str(), &st) != 0) return fail("cannot examine " + db + ": " + strerror(errno));
  pid_t pid = lock_holder(dir + "/veq.lock");
  if (pid > 0) return fail(other_service(pid) + " is using the data directory " + dir + "; stop it first");
  std::string err;
  if (!at_rest::check_store(db, &err)) return fail(err);
  printf("%s: ok\n", db.c_str());
  return 0;
}

}  // namespace veq
