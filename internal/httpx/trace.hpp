// What the transport learnt about the connection of one request.
#pragma once

#include <functional>
#include <string>

namespace quinda::httpx {

// The phases of getting a connection, as libcurl reported them. A request whose
// connection was sought but never obtained cannot have sent a byte of itself.
struct ConnectionTrace {
  bool sought = false;         // the transport started to get a connection
  bool obtained = false;       // a connection (new or reused) was ready for the request
  bool reused = false;         // the connection obtained was an idle one kept from before
  std::string remote_address;  // numeric address of the peer (or proxy) once obtained
  int remote_port = 0;

  // Sought and never obtained: the request certainly did not leave.
  bool NeverConnected() const { return sought && !obtained; }
};

// What the obtained-connection hook is told.
struct GotConnection {
  bool reused = false;
  std::string remote_address;
  int remote_port = 0;
};

// Hooks a caller attaches to one request. Both run on the thread that calls
// Client::Do and never after it returns. get_connection runs at most once;
// got_connection runs once per connection obtained, which is twice only when
// libcurl retries a GET or HEAD on a fresh connection after a reused one died.
struct ConnectionHooks {
  // The transport starts to get a connection (dialling, or taking an idle one).
  std::function<void()> get_connection;
  // A connection is ready for the request, before any byte of the request is written.
  std::function<void(const GotConnection&)> got_connection;
};

}  // namespace quinda::httpx
