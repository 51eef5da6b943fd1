// A fake Bitbucket Cloud for tests: an HTTPS server on 127.0.0.1 that answers from
// per-test route scripts and records every request it reads.
//
// Its certificate names the API host, the web host and a second origin (for
// redirects off the API) and is signed by a test CA made when the fake starts;
// CaFile() is the trust anchor to hand to the client (SSL_CERT_FILE). The fake
// speaks HTTP/1.1 with keep-alive, one thread per connection, and gives each
// connection a number so tests can see reuse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "tests/testbed/pki.hpp"

namespace quinda::testbed {

inline constexpr const char* kApiHost = "api.bitbucket.org";
inline constexpr const char* kWebHost = "bitbucket.org";
// The second origin: where redirects off the API lead (a download store).
inline constexpr const char* kStorageHost = "storage.example.com";
// The official OAuth broker's host, which the program has built in.
inline constexpr const char* kOfficialBrokerHost = "oauth.quinda.dev";

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived, bytes untouched.
struct RecordedRequest {
  int seq = 0;         // order of arrival over the fake's life, from 1
  int connection = 0;  // number of the connection it came on, from 1
  std::string sni;     // TLS server name the client sent
  std::string method;
  std::string target;  // the request-target exactly as sent
  std::string path;    // target up to "?"
  std::string query;   // after "?", without it; empty when absent
  Fields headers;      // in order, names as sent
  std::string body;    // after chunked decoding, if any

  // The first value of a header (name compared without letter case).
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a header.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first raw (still percent-encoded) value of a query parameter.
  std::optional<std::string> Param(std::string_view name) const;
  // Host header without the port, in lower case.
  std::string Host() const;
};

// How an answer ends the connection early.
enum class Drop {
  kNone,
  kCloseAfterRequest,  // read the request, then close without answering
  kResetAfterRequest,  // read the request, then reset the connection (RST)
  kCloseMidBody,       // send the head and `partial_bytes` of the body, then close
};

struct Reply {
  int status = 200;
  Fields headers;  // sent in order; Content-Length is added unless given or disabled
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering (ends early when the fake stops)
  Drop drop = Drop::kNone;
  std::size_t partial_bytes = 0;  // for kCloseMidBody
  // Send the head and this many body bytes, then hold the connection open until
  // the client leaves or the fake stops (for cancellation and deadline tests).
  std::optional<std::size_t> stall_after;
  bool content_length = true;  // false: no Content-Length, the body ends with the connection
  bool close = false;          // send "Connection: close" and close after answering
};

struct Route {
  std::string method;  // empty: any method
  // The raw path (without query) to match exactly; a trailing "*" matches a prefix.
  std::string path;
  std::string host;  // empty: any; else the Host header's name (no port), lower case
  std::function<bool(const RecordedRequest&)> when;  // further condition, optional
  int times = -1;  // how many requests this route answers; -1 without limit
  Reply reply;
  std::function<Reply(const RecordedRequest&)> respond;  // computes the reply when set
};

// A JSON answer.
Route JsonRoute(std::string method, std::string path, int status, std::string body);
// A GET answered with text/plain (a diff, a patch, a log, a file).
Route TextRoute(std::string path, int status, std::string body);
// A redirect answer with the given Location.
Route RedirectRoute(std::string method, std::string path, std::string location, int status = 302);
// A paged collection at path on the API host: page k (from 1; the first has no
// "page" parameter) lists pages[k-1] (JSON value texts) and, unless last, an
// absolute "next" link "https://api.bitbucket.org" + path + "?...page=k+1" that
// keeps the request's other parameters. A nextPath, when given, takes the
// place of path in the link: Bitbucket may spell the repository another way.
Route PaginatedRoute(std::string path, std::vector<std::vector<std::string>> pages,
                     std::string nextPath = {});

class FakeBitbucket {
 public:
  struct Options {
    // Certificates to present; a new test CA and leaf when empty.
    std::shared_ptr<TestPki> pki;
  };

  static Result<std::unique_ptr<FakeBitbucket>> Start(Options options);
  static Result<std::unique_ptr<FakeBitbucket>> Start() { return Start(Options{}); }
  ~FakeBitbucket();
  FakeBitbucket(const FakeBitbucket&) = delete;
  FakeBitbucket& operator=(const FakeBitbucket&) = delete;

  // The DNS names and addresses the default certificate holds.
  static std::vector<std::string> DefaultDnsNames();

  int Port() const { return port_; }
  const std::string& CaFile() const { return pki_->CaFile(); }
  const std::shared_ptr<TestPki>& Pki() const { return pki_; }
  // "https://127.0.0.1:<port>": the fake reached directly (certificate holds the address).
  std::string LoopbackOrigin() const;

  // Routes are tried in the order added; the first that matches and has uses
  // left answers. An unmatched request gets 404 with a JSON error body.
  void AddRoute(Route route);
  void ClearRoutes();

  // Closes the next n accepted connections at once, before the TLS handshake.
  void DropNextConnections(int n);
  // Accepts the next n connections and never starts their TLS handshake.
  void StallNextHandshakes(int n);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Unmatched() const;
  int ConnectionsAccepted() const;
  // Waits until at least n requests were recorded; false on time-out. Both
  // waits stretch their time-out by the test time factor (tests/support/deadline.hpp).
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n replies are stalled (see Reply::stall_after) or
  // handshakes held (see StallNextHandshakes); false on time-out.
  bool WaitForStalls(int n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  FakeBitbucket() = default;
  void AcceptLoop();
  void Serve(int fd, int connection);
  bool Sleep(std::chrono::milliseconds d) const;  // false when stopped
  void WaitClientGone(int fd, void* ssl) const;

  std::shared_ptr<TestPki> pki_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedRequest> unmatched_;
  int drop_next_ = 0;
  int stall_next_ = 0;
  int stalls_ = 0;
  int connections_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace quinda::testbed
