/*
 * Receives an OAuth redirect on a loopback port and passes its code or error to whoever waits on
 * the result slot. Listen opens the socket and the wake-up pipe, and Start then runs acceptLoop on
 * its own thread, which gives each connection a worker. The worker reads and parses the request
 * head, calls the handler, sends the answer and closes. Handlers can run on several threads at
 * once, so a shared atomic flag lets one valid request through. Shutdown wakes every poll through
 * the pipe and joins the acceptor, which joins its workers first.
 */
#include "internal/auth/oauth_callback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>

#include "internal/base/ascii.hpp"
#include "internal/base/secure.hpp"
#include "internal/oauthprotocol/origin.hpp"

namespace quinda::auth {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Every failed check in the handler gives this same text, so the answer does not tell which one
// failed.
constexpr std::string_view kInvalid = "invalid OAuth callback";
constexpr std::string_view kUsed = "OAuth callback already used";

bool allDigits(std::string_view s) {
  // Empty counts as not a number, so a peer with nothing after its colon and an empty
  // Content-Length are both refused.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool loopbackPeer(std::string_view peer) {
  // An empty peer, which callbackPeerAddress gives for a non-IPv4 address, has no colon and is
  // refused here.
  auto colon = peer.rfind(':');
  if (colon == std::string_view::npos) return false;
  return peer.substr(0, colon) == kCallbackHost && allDigits(peer.substr(colon + 1));
}

// Content-Length zero (or none) and no transfer coding: a callback carries no body.
bool noBody(const CallbackRequest& r) {
  // Two Content-Length fields are refused even when they agree.
  if (r.transfer_coding || r.body_byte || r.content_lengths.size() > 1) return false;
  if (r.content_lengths.empty()) return true;
  const std::string& v = r.content_lengths.front();
  // Compared as text, so no length can overflow: "0" and "000" pass, while "5", "+0" and an empty
  // value do not.
  return allDigits(v) && v.find_first_not_of('0') == std::string::npos;
}

// The characters HTTP allows in a token, used for both the method and the field names.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 410:
      return "Gone";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

CallbackResponse plainAnswer(int status, std::string_view message) {
  CallbackResponse r;
  r.status = status;
  r.headers = callbackSecurityHeaders();
  r.body = std::string(message) + "\n";
  return r;
}

// Reads the request head; nothing when the request line or a header field is
// malformed.
std::optional<CallbackRequest> parseHead(std::string_view head, std::string peer) {
  CallbackRequest r;
  r.peer = std::move(peer);
  bool first = true;
  while (!head.empty()) {
    auto nl = head.find('\n');
    // Lines end at LF and a CR before it is dropped, so both endings are accepted; without an LF
    // the rest of the head is the line.
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      // Exactly two spaces are required, as in "GET /path HTTP/1.1"; a third one, or a missing
      // one, makes the line malformed.
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return std::nullopt;
      }
      r.method = std::string(line.substr(0, sp1));
      r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view version = line.substr(sp2 + 1);
      if (r.method.empty() || r.target.empty() ||
          !(version == "HTTP/1.1" || version == "HTTP/1.0")) {
        return std::nullopt;
      }
      for (char c : r.method) {
        if (!tokenChar(c)) return std::nullopt;
      }
      continue;
    }
    // The blank line ends the head, so nothing after it is read as a field.
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;  // obsolete folding
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // A space is not a token character, so "Host : x" is refused instead of being trimmed into a
    // Host field.
    for (char c : name) {
      if (!tokenChar(c)) return std::nullopt;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated values are all kept, because the handler has to see a second Host or Content-Length
    // in order to refuse it. Fields other than these three are checked for form and dropped.
    if (ascii::EqualFold(name, "Host")) {
      r.hosts.emplace_back(value);
    } else if (ascii::EqualFold(name, "Content-Length")) {
      r.content_lengths.emplace_back(value);
    } else if (ascii::EqualFold(name, "Transfer-Encoding")) {
      r.transfer_coding = true;
    }
  }
  return r;
}

// Names and values are written as they are, so they must not contain line breaks. The length is
// the body's size in bytes.
std::string serialize(const CallbackResponse& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size());
  out += r.body;
  return out;
}

// Errors that concern a single connection or a passing shortage, after which the listener can
// still be used; for any other error acceptLoop gives up.
bool temporaryAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM || err == EAGAIN || err == EPROTO;
}

// The threads serving accepted connections; each marks itself done as it ends.
class callbackWorkerSet {
 public:
  // Destroying a std::thread that is still joinable ends the process, so reap(true) must run
  // before the set goes away.
  void start(std::function<void()> job) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([job = std::move(job), done] {
                                job();
                                // Set as the thread's last step, so joining a worker marked done
                                // hardly waits.
                                done->store(true);
                              }),
                              done});
  }

  // Joins the workers that are done, or all of them.
  void reap(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        // With all set this waits for workers that are still running.
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t size() const { return workers_.size(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
};

// "address:port" of an IPv4 peer; empty for any other.
std::string callbackPeerAddress(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {};
  if (addr.sin_family == AF_INET && inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip))) {
    return fmt::format("{}:{}", ip, ntohs(addr.sin_port));
  }
  return "";
}

// A request head as read from its connection: the bytes read, where the head
// ends in them, and whether it passed the size limit.
struct callbackHeadRead {
  std::string buf;
  std::size_t head_end = std::string::npos;
  bool too_large = false;
};

// Reads until the head ends or passes max_bytes. Nothing when the deadline
// passes, the server stops or the peer ends or breaks the read first.
std::optional<callbackHeadRead> readCallbackHead(int fd, SteadyClock::time_point deadline,
                                                 std::size_t max_bytes,
                                                 const std::atomic<bool>& stopping, int wake_read) {
  callbackHeadRead head;
  std::string& buf = head.buf;
  while (head.head_end == std::string::npos) {
    // Worked out again on each round, so a client sending one byte at a time cannot extend the
    // deadline. The rest is cut to whole milliseconds, so less than one counts as expired.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0 || stopping.load()) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the time ran out, and any event on the pipe means the server is stopping. The
    // pipe's byte is left unread so that the other threads see it too.
    if (n <= 0 || fds[1].revents != 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(got));
    auto crlf = buf.find("\r\n\r\n");
    auto lf = buf.find("\n\n");
    // npos is the largest size_t, so min picks whichever ending was found, or the earlier of two.
    // For "GET / HTTP/1.1\r\n\r\nX" the CRLF pair is found at 14 and the head ends at 18, leaving
    // X behind it.
    head.head_end = std::min(crlf == std::string::npos ? crlf : crlf + 4,
                             lf == std::string::npos ? lf : lf + 2);
    // Covers a head that has not ended yet; the next check covers one that ended beyond the limit.
    // Since this runs after each read, the buffer exceeds max_bytes by at most one chunk.
    if (head.head_end == std::string::npos && buf.size() > max_bytes) head.too_large = true;
    if (head.head_end != std::string::npos && head.head_end > max_bytes) head.too_large = true;
    if (head.too_large) break;
  }
  return head;
}

// Sends the whole answer unless a write waits longer than write_limit.
void sendCallbackAnswer(int fd, const CallbackResponse& response,
                        std::chrono::milliseconds write_limit) {
  timeval tv{};
  // A limit of 1500 ms becomes 1 s and 500000 us. A limit of 0 would mean no timeout at all to the
  // socket.
  tv.tv_sec = static_cast<time_t>(write_limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((write_limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const std::string out = serialize(response);
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the process. A send may take only part of the bytes, hence the loop.
    ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
}

// Half-closes and drains briefly, so unread bytes of the client do not turn
// the close into a reset that could swallow the answer.
void closeCallbackAfterDrain(int fd) {
  shutdown(fd, SHUT_WR);
  // The 500 ms cover the whole drain, not each read, so a client that keeps sending cannot hold
  // the worker longer.
  const auto drain_until = SteadyClock::now() + std::chrono::milliseconds(500);
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char sink[1024];
    if (recv(fd, sink, sizeof(sink), 0) <= 0) break;
  }
  // The descriptor is closed here, so the caller must not use it afterwards.
  close(fd);
}

}  // namespace

// Content-Length and Connection are left out because serialize adds them itself.
const std::vector<std::pair<std::string, std::string>>& callbackSecurityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-store"},
      {"Pragma", "no-cache"},
      {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Type", "text/plain; charset=utf-8"},
  };
  return headers;
}

// The flag and the slot are shared pointers, so they live as long as the handler does. All checks
// come before the flag is taken, so a malformed or foreign request does not use up the callback.
CallbackHandler newOAuthCallbackHandler(std::shared_ptr<std::atomic<bool>> used,
                                        std::string expected_state,
                                        std::shared_ptr<OneSlot<oauthCallbackResult>> results) {
  return [used = std::move(used), expected = std::move(expected_state),
          results = std::move(results)](const CallbackRequest& req) -> CallbackResponse {
    // A quick answer for late requests; the exchange further down is what decides between
    // concurrent ones.
    if (used->load()) return plainAnswer(410, kUsed);
    if (!loopbackPeer(req.peer) || req.method != "GET" || req.hosts.size() != 1 ||
        req.hosts.front() != kCallbackHostHeader || !noBody(req)) {
      return plainAnswer(400, kInvalid);
    }
    std::string_view target = req.target;
    if (target.find('#') != std::string_view::npos) return plainAnswer(400, kInvalid);
    // Without a question mark this is npos, and the substr below then takes the whole target as
    // the path.
    auto question = target.find('?');
    // Byte for byte: any escaped spelling of the path differs from its decoded form.
    if (target.substr(0, question) != kCallbackPath) return plainAnswer(400, kInvalid);
    std::string_view raw_query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // The lookup of "state" below uses at, so it relies on the parse failing when that parameter
    // is absent.
    auto query = oauthprotocol::ParseExactQuery(
        raw_query, {"state", "code", "error", "error_description"}, {"state"});
    if (!query) return plainAnswer(400, kInvalid);
    // The comparison takes the same time wherever the values differ, so timing does not reveal how
    // much of a guess was right.
    if (!secure::ConstantTimeEqual(query->at("state"), expected)) return plainAnswer(400, kInvalid);
    const bool has_code = query->contains("code");
    const bool has_error = query->contains("error");
    // Equal means both or neither: a callback must carry exactly one of code and error.
    if (has_code == has_error) return plainAnswer(400, kInvalid);
    if (has_code && query->contains("error_description")) return plainAnswer(400, kInvalid);
    bool expected_unused = false;
    // Two valid requests may both get this far; the exchange succeeds for one, and the other gets
    // 410 and puts nothing in the slot.
    if (!used->compare_exchange_strong(expected_unused, true)) return plainAnswer(410, kUsed);
    if (has_error) {
      // The provider's error texts are neither shown nor passed on.
      results->Put(oauthCallbackResult{{}, Error::Msg("OAuth authorization was not granted")});
      return plainAnswer(401, "Quinda authorization was not granted. You can close this window.");
    }
    // The result is available before the browser gets its answer. A waiter that calls Shutdown
    // right away still lets the answer go out, since the workers are joined and stopping only
    // interrupts the reading of a head.
    results->Put(oauthCallbackResult{query->at("code"), {}});
    return plainAnswer(200, "Quinda authorization received. You can close this window.");
  };
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen(int port) {
  // Owned from the start, so on each early return below the destructor closes what was already
  // opened.
  std::unique_ptr<CallbackServer> s(new CallbackServer());
  s->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0)
    return Fail(fmt::format("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
  // SO_REUSEADDR only lets a new login bind while closed connections of an
  // earlier one linger; on Linux two listeners still cannot share the port.
  int one = 1;
  setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Binds to the loopback address only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(s->listen_fd_, 16) != 0) {
    return Fail(fmt::format("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  socklen_t len = sizeof(addr);
  // Reads back the bound port, which matters when port is 0 and the system picks one.
  getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Fail(fmt::format("callback server wake-up pipe: {}", std::strerror(errno)));
  }
  s->wake_read_ = pipe_fds[0];
  s->wake_write_ = pipe_fds[1];
  return s;
}

CallbackServer::~CallbackServer() {
  // The threads poll the pipe, so they have to be joined before its ends are closed.
  Shutdown();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

// Call it once, after Listen: assigning to a thread that is still joinable ends the process. The
// handler runs on worker threads and on_failure on the acceptor, so neither may call Shutdown,
// which waits for those threads.
void CallbackServer::Start(CallbackHandler handler, std::function<void(quinda::Error)> on_failure,
                           CallbackServerLimits limits) {
  handler_ = std::move(handler);
  on_failure_ = std::move(on_failure);
  limits_ = limits;
  // Started last, because the new thread reads the members set above.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void CallbackServer::Shutdown() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A second call returns at once, even if the first is still joining.
    if (shut_) return;
    shut_ = true;
  }
  // Set before the byte is written, so a thread woken by the pipe already finds the flag set.
  stopping_.store(true);
  if (wake_write_ >= 0) {
    char b = 1;
    // One byte is enough for all threads: nobody reads it, so the pipe stays readable.
    [[maybe_unused]] auto n = write(wake_write_, &b, 1);
  }
  // Not joinable if Start was never called.
  if (acceptor_.joinable()) acceptor_.join();
  // Connections that reach the port from now on are refused, not left queued.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void CallbackServer::acceptLoop() {
  callbackWorkerSet workers;
  auto fail = [&](int err) {
    if (on_failure_)
      on_failure_(
          Error::Msg(fmt::format("accept tcp 127.0.0.1:{}: {}", port_, std::strerror(err))));
  };
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    // The one-second limit lets finished workers be joined even while no connection arrives.
    int n = poll(fds, 2, 1000);
    workers.reap(false);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      break;
    }
    if (stopping_.load() || fds[1].revents != 0) break;
    if (n == 0) continue;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      fail(EBADF);
      break;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (temporaryAcceptError(err)) {
        // When descriptors run out the connection stays queued and poll returns at once; the pause
        // keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      fail(err);
      break;
    }
    // Beyond the limit a connection is closed without an answer. The count includes workers that
    // have finished but are not yet reaped.
    if (static_cast<int>(workers.size()) >= limits_.max_connections) {
      close(fd);
      continue;
    }
    std::string peer = callbackPeerAddress(addr);
    // The worker now owns fd, and serve closes it on each of its paths.
    workers.start([this, fd, peer] { serve(fd, peer); });
  }
  // Reached after a failure as well as after a stop, so no worker outlives the loop.
  workers.reap(true);
}

void CallbackServer::serve(int fd, std::string peer) {
  const auto start = SteadyClock::now();
  // Both limits count from the same moment and the smaller one wins: 5 s and 10 s give 5 s.
  const auto head_deadline = start + std::min(limits_.header_read, limits_.request_read);
  auto head = readCallbackHead(fd, head_deadline, limits_.max_header_bytes, stopping_, wake_read_);
  // No complete head arrived, so there is nothing to answer.
  if (!head) {
    close(fd);
    return;
  }

  CallbackResponse response;
  // Has to come before parsing, since head_end may still be npos here.
  if (head->too_large) {
    response = plainAnswer(431, "request headers too large");
  } else if (auto req = parseHead(std::string_view(head->buf).substr(0, head->head_end),
                                  std::move(peer))) {
    // A browser's redirect ends with its head; any byte already behind it is
    // a body nobody announced.
    req->body_byte = head->buf.size() > head->head_end;
    response = handler_(*req);
  } else {
    response = plainAnswer(400, kInvalid);
  }
  sendCallbackAnswer(fd, response, limits_.response_write);
  closeCallbackAfterDrain(fd);
}

}  // namespace quinda::auth
