// Changes to the files the engine writes (inotify): their deletion, renaming and link count,
// so that the engine looks at a file again only when something happened to it, not at
// every group.
#pragma once

#include <string>
#include <vector>

namespace veq {

class Watch {
 public:
  Watch() = default;
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool open(std::string* err);
  // Readable when something happened to a watched file.
  int fd() const { return fd_; }
  // Watches the file at path (the file, not the name: it follows a rename). Returns its
  // number, or -1 (*err).
  int add(const std::string& path, std::string* err);
  void remove(int wd);

  // The numbers of the watched files that something happened to since the last call,
  // without waiting: one read, which finds nothing almost always.
  std::vector<int> happened();

 private:
  int fd_ = -1;
};

}  // namespace veq
