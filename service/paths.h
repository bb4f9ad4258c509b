// The two parts of a path: the directory that holds the file, and the file's own name.
#pragma once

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

}  // namespace veq
