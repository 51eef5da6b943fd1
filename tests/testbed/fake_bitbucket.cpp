/*
 * Serves scripted HTTPS replies on a loopback port and records what it was asked. An acceptor
 * thread gives connections to workers, one each; a worker does the TLS handshake, reads requests
 * in turn, picks the first route that fits, and writes the reply or breaks the connection as the
 * reply says. Routes, records, counters and open descriptors are shared under mu_, and cv_ wakes
 * waiters when a request is recorded, a stall begins or Stop is called. A route must be added
 * before its request arrives, since an unmatched request gets a 404 at once.
 */
#include "tests/testbed/fake_bitbucket.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "tests/support/deadline.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::testbed {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

bool Matches(const Route& r, const RecordedRequest& req) {
  if (r.times == 0) return false;
  if (!r.method.empty() && r.method != req.method) return false;
  if (!r.path.empty()) {
    if (r.path.back() == '*') {
      if (!req.path.starts_with(std::string_view(r.path).substr(0, r.path.size() - 1))) {
        return false;
      }
    } else if (r.path != req.path) {
      return false;
    }
  }
  if (!r.host.empty() && Lower(r.host) != req.Host()) return false;
  // Asked last, and while Serve holds mu_: a predicate that calls a locking method of the fake,
  // such as Requests, would deadlock.
  if (r.when && !r.when(req)) return false;
  return true;
}

// Reads from a TLS connection into a buffer.
struct Conn {
  SSL* ssl;
  // Holds bytes read past the current line or body; they stay for the next call, so requests sent
  // back to back on one connection are not lost.
  std::string buf;
  bool Fill() {
    char tmp[16384];
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool Need(std::size_t n) {
    while (buf.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  // A CRLF-ended line (without the CRLF), consumed from the buffer.
  std::optional<std::string> Line() {
    while (true) {
      auto at = buf.find("\r\n");
      if (at != std::string::npos) {
        std::string line = buf.substr(0, at);
        buf.erase(0, at + 2);
        return line;
      }
      if (buf.size() > (1 << 20) || !Fill()) return std::nullopt;
    }
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Reads one request (head and body); nothing when the connection ended first.
std::optional<RecordedRequest> ReadRequest(Conn& c) {
  RecordedRequest r;
  auto line = c.Line();
  while (line && line->empty()) line = c.Line();  // tolerate stray CRLFs between requests
  if (!line) return std::nullopt;
  auto sp1 = line->find(' ');
  auto sp2 = line->rfind(' ');
  // A line with fewer than two spaces is refused. For "GET /a?x=1 HTTP/1.1" the target is
  // "/a?x=1", the path "/a" and the query "x=1".
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  r.method = line->substr(0, sp1);
  r.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  while (true) {
    auto h = c.Line();
    if (!h) return std::nullopt;
    if (h->empty()) break;
    auto colon = h->find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(h->substr(0, colon),
                           std::string(Trim(std::string_view(*h).substr(colon + 1))));
  }
  auto te = r.Header("Transfer-Encoding");
  if (te && Lower(*te).find("chunked") != std::string::npos) {
    while (true) {
      auto size_line = c.Line();
      if (!size_line) return std::nullopt;
      std::size_t size = 0;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives
      // 26.
      auto [p, ec] =
          std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
      if (ec != std::errc()) return std::nullopt;
      if (size == 0) {
        while (true) {  // trailers
          auto t = c.Line();
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        break;
      }
      // The two extra bytes are the CRLF after the data: for a chunk of 5, 7 bytes are awaited, 5
      // kept and 7 dropped from the buffer.
      if (!c.Need(size + 2)) return std::nullopt;
      r.body.append(c.buf, 0, size);
      c.buf.erase(0, size + 2);
    }
  } else if (auto cl = r.Header("Content-Length")) {
    std::size_t n = 0;
    std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (!c.Need(n)) return std::nullopt;
    r.body = c.buf.substr(0, n);
    c.buf.erase(0, n);
  }
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Gives the first pair of that name as it was sent, with no percent-decoding. In "a=1&b", b gives
// an empty text while c gives nothing.
std::optional<std::string> RecordedRequest::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string RecordedRequest::Host() const {
  std::string h = Header("Host").value_or("");
  // A bracketed IPv6 host has colons of its own, so "[::1]:443" is cut after the bracket and not
  // at the first colon.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return Lower(h.substr(0, close == std::string::npos ? h.size() : close + 1));
  }
  return Lower(h.substr(0, h.find(':')));
}

Route JsonRoute(std::string method, std::string path, int status, std::string body) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.reply.status = status;
  r.reply.headers = {{"Content-Type", "application/json"}};
  r.reply.body = std::move(body);
  return r;
}

Route TextRoute(std::string path, int status, std::string body) {
  Route r = JsonRoute("GET", std::move(path), status, std::move(body));
  r.reply.headers = {{"Content-Type", "text/plain"}};
  return r;
}

Route RedirectRoute(std::string method, std::string path, std::string location, int status) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.reply.status = status;
  r.reply.headers = {{"Location", std::move(location)}};
  return r;
}

// Pages are numbered from 1, and their values are JSON texts put in as they are. With pages of 2,
// 2 and 1 values, size is 5 on each, pages 1 and 2 carry a next link, page 3 has none, and page 4
// gets the 404.
Route PaginatedRoute(std::string path, std::vector<std::vector<std::string>> pages,
                     std::string nextPath) {
  Route r;
  r.method = "GET";
  r.path = path;
  // The link may lead to another path than the one matched here; that path then needs a route that
  // fits it.
  if (nextPath.empty()) nextPath = path;
  r.respond = [nextPath, pages = std::move(pages)](const RecordedRequest& req) {
    int page = 1;
    if (auto p = req.Param("page")) page = std::atoi(p->c_str());
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (page < 1 || static_cast<std::size_t>(page) > pages.size()) {
      reply.status = 404;
      reply.body = R"({"type":"error","error":{"message":"page not found"}})";
      return reply;
    }
    std::size_t total = 0;
    for (const auto& p : pages) total += p.size();
    const auto& values = pages[static_cast<std::size_t>(page - 1)];
    // Bitbucket repeats the page size asked for, also on a shorter last page.
    std::size_t pagelen = values.size();
    if (auto asked = req.Param("pagelen"); asked && std::atoi(asked->c_str()) > 0) {
      pagelen = static_cast<std::size_t>(std::atoi(asked->c_str()));
    }
    std::string body =
        fmt::format(R"({{"pagelen":{},"size":{},"page":{},"values":[)", pagelen, total, page);
    for (std::size_t i = 0; i < values.size(); ++i) body += (i ? "," : "") + values[i];
    body += "]";
    if (static_cast<std::size_t>(page) < pages.size()) {
      std::string query;
      std::string_view rest = req.query;
      while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        // Whole names are compared, so pagelen is kept while page is dropped: "page=1&pagelen=2"
        // becomes "pagelen=2&", and the link ends in "pagelen=2&page=2".
        if (!pair.empty() && pair.substr(0, pair.find('=')) != "page") {
          query += std::string(pair) + "&";
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
      body +=
          fmt::format(R"(,"next":"https://{}{}?{}page={}")", kApiHost, nextPath, query, page + 1);
    }
    body += "}";
    reply.body = std::move(body);
    return reply;
  };
  return r;
}

std::vector<std::string> FakeBitbucket::DefaultDnsNames() {
  return {kApiHost, kWebHost, kStorageHost, kOfficialBrokerHost, "localhost"};
}

Result<std::unique_ptr<FakeBitbucket>> FakeBitbucket::Start(Options options) {
  IgnoreSigpipe();
  std::unique_ptr<FakeBitbucket> f(new FakeBitbucket());
  f->pki_ = options.pki;
  if (!f->pki_) {
    auto pki = TestPki::Create(DefaultDnsNames(), {"127.0.0.1", "::1"});
    if (!pki) return Fail(pki.error());
    f->pki_ = *pki;
  }
  auto ctx = f->pki_->NewServerContext();
  if (!ctx) return Fail(ctx.error());
  f->ctx_ = *ctx;
  auto l = ListenLoopback();
  if (!l) return Fail(l.error());
  f->listen_fd_ = l->fd;
  f->port_ = l->port;
  f->acceptor_ = std::thread([p = f.get()] { p->AcceptLoop(); });
  return f;
}

FakeBitbucket::~FakeBitbucket() {
  // Workers make their SSL objects from ctx_, so they must be joined before it is freed.
  Stop();
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string FakeBitbucket::LoopbackOrigin() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

void FakeBitbucket::AddRoute(Route route) {
  std::lock_guard<std::mutex> g(mu_);
  routes_.push_back(std::move(route));
}

void FakeBitbucket::ClearRoutes() {
  std::lock_guard<std::mutex> g(mu_);
  routes_.clear();
}

void FakeBitbucket::DropNextConnections(int n) {
  std::lock_guard<std::mutex> g(mu_);
  drop_next_ += n;
}

void FakeBitbucket::StallNextHandshakes(int n) {
  std::lock_guard<std::mutex> g(mu_);
  stall_next_ += n;
}

std::vector<RecordedRequest> FakeBitbucket::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBitbucket::Unmatched() const {
  std::lock_guard<std::mutex> g(mu_);
  return unmatched_;
}

int FakeBitbucket::ConnectionsAccepted() const {
  std::lock_guard<std::mutex> g(mu_);
  return connections_;
}

bool FakeBitbucket::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // A request is recorded before its reply is made, so this can return while the reply is still to
  // come.
  return cv_.wait_for(lk, testsupport::Scaled(timeout), [&] { return requests_.size() >= n; });
}

bool FakeBitbucket::WaitForStalls(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, testsupport::Scaled(timeout), [&] { return stalls_ >= n; });
}

// Gives true when the whole time passed and false when Stop cut it short. Unlike the waits above,
// d is not scaled.
bool FakeBitbucket::Sleep(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void FakeBitbucket::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);
    // The loop locks mu_, so it is joined with the mutex free, and before the swap so that no
    // worker is added after it.
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void FakeBitbucket::AcceptLoop() {
  while (true) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    SendAtOnce(fd);
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Counted before the drop below, so ConnectionsAccepted includes connections that were closed
    // at once.
    int connection = ++connections_;
    if (drop_next_ > 0) {
      --drop_next_;
      close(fd);
      continue;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

// Reads and throws away what the client sends until it closes, an error comes or Stop begins. Each
// poll ends after 50 ms at most, so stopping_ is looked at again even on a silent connection.
void FakeBitbucket::WaitClientGone(int fd, void* ssl) const {
  while (true) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    char tmp[4096];
    // Once TLS runs, the client's close notice is itself bytes on the socket, so a plain recv
    // would take it for data.
    if (ssl != nullptr) {
      if (SSL_read(static_cast<SSL*>(ssl), tmp, sizeof tmp) <= 0) return;
    } else if (recv(fd, tmp, sizeof tmp, 0) <= 0) {
      return;
    }
  }
}

void FakeBitbucket::Serve(int fd, int connection) {
  SSL* ssl = nullptr;
  bool graceful = false;
  auto finish = [&] {
    if (ssl != nullptr) {
      // Sends the TLS close notice, so a client can tell a body that ends with the connection from
      // one cut off. The drops skip it.
      if (graceful) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    // SSL_set_fd leaves the descriptor to the caller, so it is closed here, in one locked step
    // with the erase; Stop then cannot shut down a reused number.
    std::lock_guard<std::mutex> g(mu_);
    open_fds_.erase(fd);
    close(fd);
  };

  bool stall_handshake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stall_next_ > 0) {
      --stall_next_;
      ++stalls_;
      stall_handshake = true;
    }
  }
  if (stall_handshake) {
    cv_.notify_all();
    WaitClientGone(fd, nullptr);
    finish();
    return;
  }

  ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish();
    return;
  }
  std::string sni;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = name;

  Conn c{ssl, {}};
  while (true) {
    auto req = ReadRequest(c);
    if (!req) break;
    req->connection = connection;
    req->sni = sni;

    Reply reply;
    std::function<Reply(const RecordedRequest&)> respond;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The request is numbered, recorded and matched under one lock, so seq is its place in
      // requests_ counted from 1, and two connections cannot both take the last use of a route.
      req->seq = static_cast<int>(requests_.size()) + 1;
      requests_.push_back(*req);
      bool matched = false;
      for (auto& r : routes_) {
        if (!Matches(r, *req)) continue;
        // With a 503 route of times 1 ahead of a 200 route for the same path, the first request
        // fails and the next ones succeed.
        if (r.times > 0) --r.times;
        reply = r.reply;
        // Copied out and called after the lock is released, so it may call the fake's own methods;
        // it can run on several connections at once.
        respond = r.respond;
        matched = true;
        break;
      }
      if (!matched) {
        unmatched_.push_back(*req);
        reply.status = 404;
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = R"({"type":"error","error":{"message":"no route in the fake"}})";
      }
    }
    cv_.notify_all();
    // The computed reply takes the place of the whole fixed one, delay and drop included.
    if (respond) reply = respond(*req);

    if (reply.delay.count() > 0 && !Sleep(reply.delay)) break;
    if (reply.drop == Drop::kCloseAfterRequest) break;
    if (reply.drop == Drop::kResetAfterRequest) {
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      break;
    }

    bool has_length = false;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
    for (const auto& [k, v] : reply.headers) {
      // A length set by the route stands, so a test can announce one that differs from the body.
      if (EqualFold(k, "Content-Length")) has_length = true;
      head += k + ": " + v + "\r\n";
    }
    // Without the computed length, the end of the connection marks the end of the body, so the
    // connection must close.
    bool close_after = reply.close || !reply.content_length ||
                       Lower(req->Header("Connection").value_or("")) == "close";
    if (reply.content_length && !has_length) {
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    // A HEAD reply still announces the length of the body but carries none of its bytes.
    std::string_view body = req->method == "HEAD" ? std::string_view() : reply.body;

    if (reply.drop == Drop::kCloseMidBody) {
      // Unless the route changes it, the head gives the full size: with a 10-byte body and
      // partial_bytes 4, the client gets 4 of the 10 bytes announced.
      c.Write(head + std::string(body.substr(0, std::min(reply.partial_bytes, body.size()))));
      break;
    }
    if (reply.stall_after) {
      c.Write(head + std::string(body.substr(0, std::min(*reply.stall_after, body.size()))));
      {
        // Counted after the write, so when WaitForStalls returns for this stall, the attempt to
        // send the first part is over.
        std::lock_guard<std::mutex> g(mu_);
        ++stalls_;
      }
      cv_.notify_all();
      WaitClientGone(fd, ssl);
      break;
    }
    if (!c.Write(head + std::string(body))) break;
    if (close_after) {
      graceful = true;
      break;
    }
  }
  finish();
}

}  // namespace quinda::testbed
