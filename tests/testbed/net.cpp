#include "tests/testbed/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace quinda::testbed {
namespace {

// Returns a bound socket that does not listen yet, or -1 with port left unchanged.
int BoundLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

Result<Listener> ListenLoopback() {
  Listener l;
  l.fd = BoundLoopback(l.port);
  if (l.fd < 0) return Fail(std::string("bind 127.0.0.1: ") + std::strerror(errno));
  if (listen(l.fd, 128) != 0) {
    close(l.fd);
    return Fail(std::string("listen: ") + std::strerror(errno));
  }
  return l;
}

void SendAtOnce(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part: if 4 of 10 bytes go, the loop sends the other 6. MSG_NOSIGNAL turns
    // a departed peer into an error return.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void IgnoreSigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

RefusingPort::RefusingPort() {
  fd_ = BoundLoopback(port_);
  if (fd_ < 0) std::abort();
}

RefusingPort::~RefusingPort() {
  close(fd_);
}

}  // namespace quinda::testbed
