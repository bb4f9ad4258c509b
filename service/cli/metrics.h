// veqd --metrics: the running service's figures in the Prometheus text format, for a
// monitoring system (node_exporter's textfile collector, say): requests by kind and code,
// events, pending pairs, waiters and their ages, and a cluster host's members and lease.
#pragma once

#include <string>

namespace veq {

// Asks the service on socket for its status and prints its figures. A service that does
// not answer prints veq_up 0. Returns 0 when the figures printed are the service's (or its
// absence), 1 when it could not be asked (veq_up 0, and the reason on standard error).
int show_metrics(const std::string& socket);

}  // namespace veq
