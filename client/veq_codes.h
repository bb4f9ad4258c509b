// Result codes shared by the client library and the service.
#pragma once

namespace veq {

enum Code : int {
  kOk = 0,
  kNotActive = -53,   // nothing listens on the socket path
  kTestFailed = -54,  // the socket path cannot be examined, or is not a socket
  kExchange = -55,    // send/receive failed, bad or missing reply, deadline passed
  kClose = -56,       // close() failed
  kOpen = -57,        // no connection: path too long, socket/connect failed, foreign peer
  kBadRequest = -70,  // malformed request
  kDenied = -71,      // caller not permitted
  kStore = -72,       // effect could not be written; nothing carried out
  kStopping = -73,    // service is stopping
  kBusy = -74,        // too many open connections, or too many waiters
  kTimedOut = -75,    // a wait's time passed first
};

}  // namespace veq
