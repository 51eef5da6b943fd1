/*
 * Runs one thread that accepts connections and a worker for each, which reads the request head,
 * records it, and then answers with an error or copies bytes both ways to the target port. The
 * records, the refusal status and the set of open descriptors are shared under mu_. Stop shuts the
 * sockets down to wake threads blocked on them, then joins the threads.
 */
#include "tests/testbed/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/testbed/net.hpp"

namespace quinda::testbed {

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(int target_port) {
  IgnoreSigpipe();
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  auto l = ListenLoopback();
  if (!l) return Fail(l.error());
  p->listen_fd_ = l->fd;
  p->port_ = l->port;
  p->target_port_ = target_port;
  // Started last, since the loop and its workers read listen_fd_ and target_port_ without the
  // mutex. The raw pointer stays good when the unique_ptr moves to the caller.
  p->acceptor_ = std::thread([q = p.get()] { q->AcceptLoop(); });
  return p;
}

ConnectProxy::~ConnectProxy() {
  Stop();
}

std::string ConnectProxy::Url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard<std::mutex> g(mu_);
  return targets_;
}

std::vector<std::string> ConnectProxy::Methods() const {
  std::lock_guard<std::mutex> g(mu_);
  return methods_;
}

void ConnectProxy::RefuseWith(int status) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_status_ = status;
}

void ConnectProxy::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A second call, such as the destructor's after a test's own Stop, finds the work done.
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  if (listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);
    // Joined before workers_ is taken, so no worker can be added after the swap.
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    workers.swap(workers_);
  }
  // Joined with mu_ free, because a worker locks it in finish.
  for (auto& w : workers) w.join();
}

void ConnectProxy::AcceptLoop() {
  while (true) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    SendAtOnce(fd);
    std::lock_guard<std::mutex> g(mu_);
    // Stop may have walked open_fds_ already; a connection added now would not be shut down, and
    // its worker could block the join.
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ConnectProxy::Serve(int fd) {
  int upstream = -1;
  auto finish = [&] {
    // Erased and closed under one lock, so Stop cannot shut down a number the system has given to
    // another socket.
    std::lock_guard<std::mutex> g(mu_);
    open_fds_.erase(fd);
    close(fd);
    if (upstream >= 0) {
      open_fds_.erase(upstream);
      close(upstream);
    }
  };

  std::string head;
  char tmp[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 65536) return finish();
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return finish();
    head.append(tmp, static_cast<std::size_t>(n));
  }
  // Bytes that came right behind the head belong to the tunnel; they go to the target after the
  // 200.
  std::string after = head.substr(head.find("\r\n\r\n") + 4);
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  std::string method = line.substr(0, sp1);
  // For "CONNECT host:443 HTTP/1.1", sp1 is 7 and sp2 is 16, so the target is the 8 characters
  // "host:443".
  std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  int refuse = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    methods_.push_back(method);
    targets_.push_back(target);
    refuse = refuse_status_;
  }
  if (method != "CONNECT") {
    WriteAll(fd,
             "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  if (refuse != 0) {
    WriteAll(fd,
             fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         refuse));
    return finish();
  }

  upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(target_port_));
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  SendAtOnce(upstream);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return finish();
    open_fds_.insert(upstream);
  }
  if (!WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      (!after.empty() && !WriteAll(upstream, after))) {
    return finish();
  }

  // Pump both ways until either side closes.
  pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = recv(fds[i].fd, tmp, sizeof tmp, 0);
      if (r < 0 && errno == ECONNRESET) {
        // Pass a reset on, so the client sees what the fake did.
        linger lg{1, 0};
        // Linger with zero time makes close send a reset instead of an orderly end; it is set on
        // the other socket, which finish then closes.
        setsockopt(fds[1 - i].fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      if (r <= 0 || !WriteAll(fds[1 - i].fd, std::string_view(tmp, static_cast<std::size_t>(r)))) {
        done = true;
      }
    }
    if (done) break;
  }
  finish();
}

}  // namespace quinda::testbed
