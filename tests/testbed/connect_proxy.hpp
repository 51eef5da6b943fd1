// A small HTTP CONNECT proxy for tests: it tunnels every CONNECT, whatever host
// and port it names, to one loopback port (the fake Bitbucket), and records the
// targets asked for. Anything but CONNECT is answered 405 and recorded too.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::testbed {

class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> Start(int target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for HTTPS_PROXY.
  std::string Url() const;

  // The request line target of each request, in order ("api.bitbucket.org:443").
  std::vector<std::string> Targets() const;
  // The method of each request, in order (CONNECT, or what else arrived).
  std::vector<std::string> Methods() const;
  // Answer every later CONNECT with this status instead of tunnelling (0: tunnel).
  void RefuseWith(int status);

  void Stop();

 private:
  ConnectProxy() = default;
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  int target_port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  int refuse_status_ = 0;
  std::vector<std::string> targets_;
  std::vector<std::string> methods_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace quinda::testbed
