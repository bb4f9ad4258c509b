// Starting a thread, which fails when the system has none to give: said, not thrown.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace veq {

// Runs fn on a new thread held by t; false, with *err naming what (e.g. "fold thread"),
// when it cannot be made.
template <typename Fn>
bool start_thread(std::thread& t, Fn&& fn, const char* what, std::string* err) {
  try {
    t = std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    *err = std::string("cannot start the ") + what + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace veq
