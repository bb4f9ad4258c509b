// The rules of an access file (--access; veqd(8), ACCESS): who among the members of the
// service's group may do what, on which event and task names. Read whole, then only asked;
// a reload makes a new set, so a request is decided by one set or the other, never both.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// The operations a rule names.
enum AccessOp : uint16_t {
  kOpPost = 1u << 0,
  kOpReset = 1u << 1,
  kOpWait = 1u << 2,
  kOpPeek = 1u << 3,
  kOpHold = 1u << 4,
  kOpNote = 1u << 5,
  kOpStatus = 1u << 6,
  kOpFollow = 1u << 7,
  kOpHalt = 1u << 8,
  kOpReopen = 1u << 9,
  kOpForget = 1u << 10,
};

// Whether name matches pattern: '*' any run of bytes (none too), '?' any one byte, every
// other byte itself.
bool glob_match(std::string_view pattern, std::string_view name);

// The names a status may show: those its rule's patterns match (a list left empty: all).
struct Scope {
  std::vector<std::string> events, tasks;
  bool shows_event(std::string_view name) const;
  bool shows_task(std::string_view name) const;
};

// What a request touches: its operation, the names it gives, and whether it reaches every
// event (a reset by task) or every task (a reset by event, a forget) beyond them.
struct Touches {
  AccessOp op;
  std::vector<std::string_view> events = {}, tasks = {};
  bool every_event = false, every_task = false;
};

// Who asks: the peer's uid, its gid and its other groups.
struct Asker {
  uid_t uid;
  gid_t gid;
  const std::vector<gid_t>* groups;  // may be null: none
};

class AccessRules {
 public:
  struct Rule {
    int line;
    bool allow;
    enum class Who { kAny, kUid, kGid } who;
    uint32_t id;  // the uid or gid
    uint16_t ops;
    std::vector<std::string> events, tasks;  // patterns; empty: any name
    std::shared_ptr<const Scope> scope;      // what a status it allows shows
  };

  struct Decision {
    bool allow = false;
    int line = 0;                        // the rule's line; 0: none matched (denied)
    std::shared_ptr<const Scope> scope;  // an allowed status's
  };

  // How the names of users and groups become ids; by default the system's databases.
  struct Names {
    std::function<std::optional<uid_t>(const std::string&)> user;
    std::function<std::optional<gid_t>(const std::string&)> group;
    static Names system();
  };

  // Reads the rules of text (path names them in messages). False with *err ("FILE line
  // N: what is wrong") for any line that is not a rule, a comment or blank.
  static bool parse(std::string_view text, const std::string& path, const Names& names, AccessRules* out,
                    std::string* err);

  // Reads the file at path, which must be a regular file that no one but its owner (root
  // or owner_uid, the service's user) may write.
  static std::shared_ptr<const AccessRules> load(const std::string& path, uid_t owner_uid, const Names& names,
                                                 std::string* err);

  // The first rule that covers who and what it touches decides; none: denied. A rule covers
  // a request when it names the asker (or `*`) and the operation, and its patterns cover
  // the names: for an allow, every name touched matches (a reach to every name only where
  // the rule has no list or `*` in it); for a deny, at least one does (a reach to every name
  // always does). A status is decided by the first rule naming the asker and status, whatever
  // its patterns: allowed, it shows what they match.
  Decision decide(const Asker& who, const Touches& what) const;

  const std::string& path() const { return path_; }
  size_t size() const { return rules_.size(); }
  // Whether a rule names a group, so that a peer's groups must be known.
  bool names_groups() const;

 private:
  std::string path_;
  std::vector<Rule> rules_;
};

}  // namespace veq
