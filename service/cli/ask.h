// Asking the running service for an answer with a body (a status, a reopen), as veqd's own
// commands do.
#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "veq_wire.h"

namespace veq {

// Sends req to the service on path and gives each line of its answer's body to line (an
// answer without a body, when body is false). Returns 1 when it answered (*code its
// reply's code), 0 when no service answers there, -1 (with *err) when one answered but the
// exchange failed.
int exchange(const std::string& path, const wire::Request& req, int* code,
             const std::function<bool(const std::string&)>& line, std::string* err, bool body = true,
             uint16_t* flags = nullptr);

// veqd --forget: asks the service on path to forget event; says what became of it.
// Returns the exit status.
int forget_event(const std::string& path, const std::string& event);

// A status request of req to the service on path: each line of the body to line, which
// says whether it could read it. As exchange(); a line it could not read fails the exchange.
int ask_status(const std::string& path, const wire::Request& req, int* code,
               const std::function<bool(const std::string&)>& line, std::string* err);

// Reads one quoted field ("..." with the log's escapes) from in.
bool quoted_field(std::istringstream& in, std::string* out);

}  // namespace veq
