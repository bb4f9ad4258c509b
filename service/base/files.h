// Paths and files: the two parts of a path, directories made on demand, modes and errors in words.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace veq {

// "." for a bare name, "/" for a name in the root.
inline std::string dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

inline std::string base_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

// Sets *err to what, a colon and the system's words for errno; returns false.
bool fail(std::string* err, const std::string& what);

// A file's permission bits as four octal digits, e.g. "0750".
std::string mode_text(mode_t mode);

// Makes a directory and its missing parents with mode (already existing ones are kept).
bool make_dirs(const std::string& path, mode_t mode, std::string* err);

}  // namespace veq
