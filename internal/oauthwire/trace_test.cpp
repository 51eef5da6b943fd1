/*
 * Checks the probe first by calling the hooks by hand, then through a real client against loopback
 * sockets. ClosedPort gives a port that refuses connections; OneShotServer gives one that accepts
 * a single connection and either answers or hangs up. The client tests attach the probe before Do,
 * since the hooks must be on the request when it runs.
 */
#include "internal/oauthwire/trace.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/httpx/client.hpp"

namespace quinda::oauthwire {
namespace {

using namespace std::chrono_literals;

TEST(TraceConnection, FlagsFromHooks) {
  httpx::Request req;
  int earlier = 0;
  req.hooks.get_connection = [&] { ++earlier; };
  auto probe = TraceConnection(req);
  EXPECT_FALSE(probe());  // never asked
  req.hooks.get_connection();
  EXPECT_TRUE(probe());  // asked, not obtained
  req.hooks.got_connection(httpx::GotConnection{true, "127.0.0.1", 443});
  EXPECT_FALSE(probe());  // obtained (reused)
  EXPECT_EQ(earlier, 1);  // hooks already on the request still run
}

// A loopback listener on a free port, serving one connection in the given way.
class OneShotServer {
 public:
  enum class Mode { kAnswer, kCloseAtOnce };

  explicit OneShotServer(Mode mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the system picks a free port and getsockname below reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Done before the constructor returns, so a client that connects before the thread reaches
    // accept is queued, not refused.
    listen(fd_, 1);
    thread_ = std::thread([this, mode] { Serve(mode); });
  }
  // Joins before closing because Serve still uses fd_. Without a client this waits for the
  // 5-second poll to run out.
  ~OneShotServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(Mode mode) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    if (mode == Mode::kAnswer) {
      std::string got;
      char buf[1024];
      // Reads up to the blank line that ends the request headers, which may take several reads. A
      // timeout, error or early close ends the loop, and the answer is still written.
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) != 1) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!write(c, answer, sizeof answer - 1);
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // nothing listens there now
  return ntohs(addr.sin_port);
}

httpx::Request Post(int port) {
  httpx::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/oauth/token";
  req.body = "{}";
  req.timeout = 5s;
  return req;
}

// The refusal comes before a connection exists, so only the asked flag is set.
TEST(TraceConnection, RefusedConnectionNeverLeft) {
  httpx::Client client;
  httpx::Request req = Post(ClosedPort());
  auto probe = TraceConnection(req);
  auto got = client.Do(Context::Background(), req);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(probe());
}

// The server accepts and closes without answering. A connection was obtained, so the probe must be
// false although the request failed.
TEST(TraceConnection, FailureAfterConnectingMayHaveLeft) {
  OneShotServer server(OneShotServer::Mode::kCloseAtOnce);
  httpx::Client client;
  httpx::Request req = Post(server.port());
  auto probe = TraceConnection(req);
  auto got = client.Do(Context::Background(), req);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(probe());
}

TEST(TraceConnection, AnsweredRequest) {
  OneShotServer server(OneShotServer::Mode::kAnswer);
  httpx::Client client;
  httpx::Request req = Post(server.port());
  auto probe = TraceConnection(req);
  auto got = client.Do(Context::Background(), req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_FALSE(probe());
}

// The context is cancelled before Do, so the request fails without asking for a connection and the
// probe stays false.
TEST(TraceConnection, FailureBeforeSeekingAConnection) {
  httpx::Client client;
  httpx::Request req = Post(ClosedPort());
  auto probe = TraceConnection(req);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto got = client.Do(ctx, req);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(probe());
}

}  // namespace
}  // namespace quinda::oauthwire
