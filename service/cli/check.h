// veqd --check: every page of a stopped service's store.
#pragma once

#include <string>

namespace veq {

// Checks the store in the data directory dir, which no service may be using; prints its
// verdict and returns the exit status.
int check(const std::string& dir);

}  // namespace veq
