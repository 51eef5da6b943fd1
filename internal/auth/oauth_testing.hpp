// Test support for the OAuth sign-in tests (header only, used by *_test.cpp).
//
// - OAuthBed: the fake Bitbucket behind the CONNECT proxy, and the
//   environment that sends the product's HTTPS requests there.
// - CallbackPortLock: the callback port is fixed, so every test that binds it
//   holds this cross-process lock; test binaries run in parallel cannot collide.
//   The port also lies in the kernel's range for the source ports of outgoing
//   connections, and a connection that used it keeps it for a minute after it
//   closes (TIME_WAIT): unless scripts/test could reserve the port, the lock
//   waits until a listener could bind it.
// - RawHTTP: one request written byte for byte to a loopback port, optionally
//   from another loopback source address, and the whole answer read back.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/auth/oauth_callback.hpp"
#include "internal/httpx/environment.hpp"
#include "tests/testbed/connect_proxy.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::auth::testing {

struct OAuthBed {
  std::unique_ptr<testbed::FakeBitbucket> fake;
  std::unique_ptr<testbed::ConnectProxy> proxy;

  static std::unique_ptr<OAuthBed> Start() {
    auto bed = std::make_unique<OAuthBed>();
    auto f = testbed::FakeBitbucket::Start();
    if (!f) return nullptr;
    bed->fake = std::move(*f);
    auto p = testbed::ConnectProxy::Start(bed->fake->Port());
    if (!p) return nullptr;
    bed->proxy = std::move(*p);
    return bed;
  }

  // Trusts the fake's CA and tunnels every HTTPS name to it.
  httpx::Environment Env() const {
    return httpx::FixedEnvironment(
        {{"SSL_CERT_FILE", fake->CaFile()}, {"HTTPS_PROXY", proxy->Url()}});
  }

  std::vector<testbed::RecordedRequest> RequestsTo(std::string_view host,
                                                   std::string_view path) const {
    std::vector<testbed::RecordedRequest> out;
    for (auto& r : fake->Requests()) {
      if (r.Host() == host && r.path == path) out.push_back(r);
    }
    return out;
  }
};

// The /2.0/user answer of the fake.
inline testbed::Route UserRoute(
    std::string scopes,
    std::string body =
        R"({"uuid":"{0a1b2c3d-0000-4000-8000-00000000abcd}","display_name":"Ada  Lovelace","nickname":"ada"})",
    int status = 200) {
  testbed::Route r = testbed::JsonRoute("GET", "/2.0/user", status, std::move(body));
  r.host = testbed::kApiHost;
  r.reply.headers.emplace_back("X-OAuth-Scopes", std::move(scopes));
  return r;
}

// The token endpoint's answer of the fake.
inline testbed::Route TokenRoute(int status, std::string body, testbed::Fields headers = {}) {
  testbed::Route r =
      testbed::JsonRoute("POST", "/site/oauth2/access_token", status, std::move(body));
  r.host = testbed::kWebHost;
  for (auto& h : headers) r.reply.headers.push_back(std::move(h));
  return r;
}

class CallbackPortLock {
 public:
  CallbackPortLock() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = fmt::format("{}/quinda-oauth-callback-53682.lock",
                                   dir != nullptr && *dir != '\0' ? dir : "/tmp");
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
    for (int i = 0; i < 2800 && !portFree(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~CallbackPortLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }
  CallbackPortLock(const CallbackPortLock&) = delete;
  CallbackPortLock& operator=(const CallbackPortLock&) = delete;

 private:
  // Whether a listener could bind the port now, as the sign-in's own does.
  static bool portFree() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return true;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kCallbackPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(s);
    return free;
  }

  int fd_ = -1;
};

struct RawAnswer {
  bool connected = false;
  std::string bytes;  // everything the server sent until it closed
  int Status() const {
    if (bytes.size() < 12 || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(bytes.substr(9, 3).c_str());
  }
  std::string Body() const {
    auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? "" : bytes.substr(end + 4);
  }
  std::optional<std::string> Header(std::string_view name) const {
    std::string needle = "\r\n" + std::string(name) + ": ";
    auto at = bytes.find(needle);
    if (at == std::string::npos) return std::nullopt;
    auto start = at + needle.size();
    return bytes.substr(start, bytes.find("\r\n", start) - start);
  }
};

// Sends request as it is to 127.0.0.1:port from source (a loopback address)
// and reads until the server closes or the time runs out.
inline RawAnswer RawHTTP(int port, const std::string& request, const std::string& source = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  RawAnswer out;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  if (!source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
      close(fd);
      return out;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return out;
  }
  out.connected = true;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t w = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t got = recv(fd, buf, sizeof(buf), 0);
    if (got <= 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(got));
  }
  close(fd);
  return out;
}

// A plain GET of target on the callback port with the given Host header.
inline std::string CallbackGet(const std::string& target,
                               const std::string& host = "127.0.0.1:53682") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: test\r\n\r\n", target, host);
}

}  // namespace quinda::auth::testing
