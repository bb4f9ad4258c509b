// Lock files that say which service holds them: a whole-file write lock (fcntl), held for
// the service's life and let go by the kernel when it dies, with the holder's pid inside.
#pragma once

#include <sys/types.h>

#include <string>

namespace veq {

// Opens (creating, mode 0600) and locks the file at path, and writes this process's pid
// into it, and a second line, about, when given. Returns the descriptor, or -1: with *err
// empty when another process holds the lock (*holder its pid, when known, else 0), or with
// *err saying what failed. With dir, a directory's descriptor, the file is the one named
// by path's last part inside that directory (path then only names it in messages).
int take_lock_file(const std::string& path, pid_t* holder, std::string* err, const std::string& about = "",
                   int dir = -1);

// The pid of the process holding the lock on path (in dir, as above), or 0 when none does;
// *about, when given, the second line it wrote.
pid_t lock_holder(const std::string& path, std::string* about = nullptr, int dir = -1);

// "another veqd (pid N)", or "another veqd" when the pid is not known (0): the service
// that holds a lock, in a message.
std::string other_service(pid_t pid);

}  // namespace veq
