// Who may use the service, and who is on the other end of a connection.
#pragma once

#include <sys/types.h>

#include <optional>

namespace veq {

struct Access {
  uid_t owner = 0;             // the service's own user
  std::optional<gid_t> group;  // also let members of this group in (--group)
};

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool admin = false;  // the service's own user or root: may halt
};

}  // namespace veq
