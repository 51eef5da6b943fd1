// Small socket helpers shared by the fake servers of the test bed.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::testbed {

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
};
Result<Listener> ListenLoopback();

// Sends each write of a connected TCP socket at once (TCP_NODELAY), as
// servers and proxies do: otherwise a small answer written after the
// handshake's last records waits for their acknowledgement, which the peer
// delays by tens of milliseconds.
void SendAtOnce(int fd);

// Writes all of data to a plain socket; false when the peer went away.
bool WriteAll(int fd, std::string_view data);

// Ignores SIGPIPE process-wide: the fakes write to peers that may have left.
void IgnoreSigpipe();

// A port on 127.0.0.1 that refuses connections for as long as the object lives:
// the socket is bound, so no one else gets the port, but it never listens.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quinda::testbed
