// The service's log, DATA/veq.log: append-only text, one entry per line.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace veq {

class Log {
 public:
  Log() = default;
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens (creating, mode 0600) the log at path for appending. A last line left without its
  // line end by a crash is cut off; *dropped tells how many bytes that removed.
  bool open(const std::string& path, size_t* dropped, std::string* err);

  // Writes whole entries with one write(). A write that stops short (disk full) is cut back
  // off the file, so no entry is ever left half written; then false is returned.
  bool append(std::string_view entries, std::string* err);

  // Takes the last n bytes appended back off the file: the entries of a group whose
  // changes could not be committed after all.
  bool take_back(size_t n, std::string* err);

  // Waits until what was appended is on disk.
  bool sync(std::string* err);

  // Opens the path again, for log rotation; the old file stays open until this succeeds.
  bool reopen(std::string* err);

 private:
  int fd_ = -1;
  std::string path_;
};

// The current UTC time as ISO 8601 with milliseconds, e.g. 2026-12-22T00:44:50.123Z.
std::string utc_timestamp();
std::string utc_timestamp(long long unix_ms);
long long unix_ms_now();

}  // namespace veq
