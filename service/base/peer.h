// Who may use the service, and who is on the other end of a connection.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>

namespace veq {

struct Access {
  uid_t owner = 0;             // the service's own user
  std::optional<gid_t> group;  // also let members of this group in (--group)
  bool peer_groups = false;    // access rules are in force: each member's groups are asked at admission
};

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool admin = false;  // the service's own user or root: may halt
  // Its groups besides gid, where access rules need them (Access::peer_groups).
  std::shared_ptr<const std::vector<gid_t>> groups = {};
};

}  // namespace veq
