#include "internal/httpx/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/httpx/curl_library.hpp"

namespace quinda::httpx {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a transfer waiting on the network looks at its context. Context has
// no wake-up hook, so this bounds how late a cancellation is noticed.
constexpr int kPollMillis = 20;

std::string StripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The parts of a request URL the transport needs, as libcurl's parser sees them.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  int port = 0;        // explicit or the scheme's default
  std::string shown;   // scheme://host[:port]/path, for error texts (no query, no user info)
};

class UrlHandle {
 public:
  UrlHandle() : h_(Curl().url()) {}
  ~UrlHandle() { Curl().url_cleanup(h_); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  CURLU* get() const { return h_; }

  std::optional<std::string> Part(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (Curl().url_get(h_, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    Curl().free(out);
    return s;
  }

 private:
  CURLU* h_;
};

Result<ParsedUrl> ParseUrl(const std::string& url) {
  UrlHandle u;
  if (u.get() == nullptr) return Fail("out of memory");
  CURLUcode rc = Curl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Fail(fmt::format("invalid URL: {}", Curl().url_strerror(rc)));
  ParsedUrl p;
  p.scheme = ascii::Lower(u.Part(CURLUPART_SCHEME).value_or(""));
  if (p.scheme != "https" && p.scheme != "http") {
    return Fail(fmt::format("unsupported URL scheme \"{}\"", p.scheme));
  }
  auto host = u.Part(CURLUPART_HOST);
  if (!host || host->empty()) return Fail("URL has no host");
  p.host = StripBrackets(*host);
  auto port = u.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port ? std::atoi(port->c_str()) : 0;
  auto explicit_port = u.Part(CURLUPART_PORT);
  p.shown = p.scheme + "://" + *host + (explicit_port ? ":" + *explicit_port : "") +
            u.Part(CURLUPART_PATH).value_or("/");
  return p;
}

bool ValidFieldValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Numeric address text in canonical form, or nothing.
std::optional<std::string> CanonicalAddress(const std::string& text, int& family) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN] = {};
  std::string bare = StripBrackets(text);
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1) {
    family = AF_INET;
    inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out);
  }
  if (inet_pton(AF_INET6, bare.c_str(), buf) == 1) {
    family = AF_INET6;
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return std::string(out);
  }
  return std::nullopt;
}

class Slist {
 public:
  Slist() = default;
  ~Slist() { Curl().slist_free_all(list_); }
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  bool Append(const std::string& s) {
    curl_slist* n = Curl().slist_append(list_, s.c_str());
    if (n == nullptr) return false;
    list_ = n;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// A multi handle with its one easy handle. The multi owns the connection cache,
// so keeping the pair keeps its idle connections; one thread uses a slot at a time.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(Curl().multi_init()), easy(Curl().easy_init()) {}
  ~Slot() {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }
};

// Everything the callbacks of one transfer read and write.
struct Transfer {
  const Request* request = nullptr;
  const Context* ctx = nullptr;
  std::optional<SteadyClock::time_point> deadline;
  // Set once a connection carries the request, when the request limits the
  // wait for the response head.
  std::optional<SteadyClock::time_point> head_deadline;
  std::size_t cap = 0;
  bool replay_safe = false;
  std::size_t room_ready = 0;  // how far the body's room is made ready (MakeRoomReady)

  Response response;
  bool in_final_headers = false;
  bool head_done = false;      // the latest response head ended with its blank line
  int head_status = 0;         // the latest status line's code
  std::size_t head_bytes = 0;  // of the latest response head, blank line excluded
  bool head_over_cap = false;
  std::vector<Headers::Field> fields;  // of the latest response head
  int new_sockets = 0;                 // sockets opened since the last connection was obtained
  int connections_obtained = 0;
  bool replay_refused = false;

  // Set when the transfer was stopped because the context or deadline ended.
  Error stopped;

  // Approved-address mode.
  bool pinned = false;
  int pinned_family = 0;
  std::string pinned_address;
  int pinned_port = 0;
  bool pin_refused = false;

  char errbuf[CURL_ERROR_SIZE] = {};
};

Error StopReason(Transfer& t) {
  if (Error e = t.ctx->Err()) return e;
  const auto now = SteadyClock::now();
  if (t.deadline && now >= *t.deadline) return DeadlineExceeded();
  if (t.head_deadline && !t.head_done && now >= *t.head_deadline) return DeadlineExceeded();
  return Error();
}

// Counts one line of the latest response head against the request's cap:
// false once the head has grown past it. Stopping at the first line past the
// cap keeps a hostile head from growing memory.
bool CountHeadLine(Transfer& t, std::string_view line, size_t n) {
  if (line.starts_with("HTTP/")) t.head_bytes = 0;
  if (line.empty() || t.request->max_header_bytes <= 0) return true;
  t.head_bytes += n;
  if (t.head_bytes <= static_cast<std::size_t>(t.request->max_header_bytes)) return true;
  t.head_over_cap = true;
  return false;
}

// A new status line: an interim (1xx) response's fields are not the final
// ones.
void StartHead(Transfer& t, std::string_view status_line) {
  t.fields.clear();
  t.in_final_headers = true;
  t.head_done = false;
  t.head_status = 0;
  if (auto sp = status_line.find(' '); sp != std::string_view::npos) {
    std::string_view code = status_line.substr(sp + 1, 3);
    int value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (ec == std::errc() && end == code.data() + code.size()) t.head_status = value;
  }
}

// One field line of the final head, or the continuation of the previous
// field's value by obsolete line folding. Only the optional white space of
// HTTP fields (space and tab) is trimmed.
void AddHeadField(Transfer& t, std::string_view line) {
  auto trim = [](std::string_view s) { return ascii::Trim(s, " \t"); };
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t.fields.empty()) {
      std::string& value = t.fields.back().second;
      if (!value.empty()) value += ' ';
      value += std::string(trim(line));
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t.fields.emplace_back(std::string(line.substr(0, colon)),
                        std::string(trim(line.substr(colon + 1))));
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A head past the cap fails the transfer as a write error.
  if (!CountHeadLine(*t, line, n)) return 0;
  if (line.starts_with("HTTP/")) {
    StartHead(*t, line);
  } else if (line.empty()) {
    if (t->in_final_headers) t->head_done = true;
  } else if (t->in_final_headers) {
    AddHeadField(*t, line);
  }
  return n;
}

// The length the final response head announces, if any.
std::optional<std::size_t> AnnouncedLength(const Transfer& t) {
  for (const auto& [name, value] : t.fields) {
    if (!ascii::EqualFold(name, "Content-Length")) continue;
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) return length;
  }
  return std::nullopt;
}

// The room of a large body is made ready a step ahead of its bytes, in one
// call per step (MADV_POPULATE_WRITE, where the system has it) rather than a
// page fault per page: a 32 MB body took 8,000 of them. A step ahead only, so
// that a wrong announcement still costs no memory it does not fill.
constexpr std::size_t kReadyStep = std::size_t{1} << 20;

// Makes the body's room ready up to a step past `needed` bytes; `ready` is
// how far it is, kept by the transfer.
void MakeRoomReady(std::string& body, std::size_t needed, std::size_t& ready) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (needed <= ready || body.capacity() < 2 * kReadyStep) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t upto = std::min(body.capacity(), needed + kReadyStep);
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t from = (start + ready + page - 1) / page * page;
  const std::uintptr_t to = (start + upto) / page * page;
  // Only advice: where it is refused, the pages fault in as they are filled.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  ready = upto;
#else
  (void)body;
  (void)needed;
  (void)ready;
#endif
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  std::string& body = t->response.body;
  if (body.empty()) {
    // Room for the announced body up front, up to the cap, spares the
    // copies of growing it step by step; a wrong announcement only costs
    // room that is never touched, or growth.
    if (std::optional<std::size_t> length = AnnouncedLength(*t)) {
      body.reserve(std::min(*length, t->cap));
    }
  }
  MakeRoomReady(body, body.size() + n, t->room_ready);
  size_t room = t->cap - body.size();
  if (n > room) {
    // Reading one byte past the cap is enough to know; the rest is never read.
    body.append(data, room);
    t->response.body_over_cap = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (Error e = StopReason(*t)) {
    t->stopped = e;
    return 1;
  }
  return 0;
}

int OnSockopt(void* userp, curl_socket_t, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(userp);
  if (purpose == CURLSOCKTYPE_IPCXN) ++t->new_sockets;
  return CURL_SOCKOPT_OK;
}

curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  bool ok = purpose == CURLSOCKTYPE_IPCXN && addr->family == t->pinned_family;
  if (ok) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      port = ntohs(sin->sin_port);
    } else {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      port = ntohs(sin6->sin6_port);
    }
    ok = t->pinned_address == text && port == t->pinned_port;
  }
  if (!ok) {
    t->pin_refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

int OnPrereq(void* userp, char* remote_ip, char*, int remote_port, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->connections_obtained > 0 && !t->replay_safe) {
    // libcurl resends a request on a fresh connection when a reused one died
    // before answering; the first copy may have been acted upon.
    t->replay_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->pinned && t->pinned_address != StripBrackets(remote_ip == nullptr ? "" : remote_ip)) {
    t->pin_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->connections_obtained;
  if (t->request->header_timeout.count() > 0) {
    t->head_deadline = SteadyClock::now() + t->request->header_timeout;
  }
  ConnectionTrace& tr = t->response.trace;
  tr.obtained = true;
  tr.reused = t->new_sockets == 0;
  tr.remote_address = remote_ip == nullptr ? "" : remote_ip;
  tr.remote_port = remote_port;
  t->new_sockets = 0;
  if (t->request->hooks.got_connection) {
    t->request->hooks.got_connection(GotConnection{tr.reused, tr.remote_address, tr.remote_port});
  }
  return CURL_PREREQFUNC_OK;
}

TransportErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportErrorKind::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportErrorKind::kResolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return TransportErrorKind::kProxy;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportErrorKind::kTls;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return TransportErrorKind::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
      return TransportErrorKind::kReceive;
    default:
      return TransportErrorKind::kOther;
  }
}

struct Plan;

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::once_flag share_once;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  explicit Impl(ClientOptions o) : options(std::move(o)) {}

  // The share is made with the first request, once libcurl is open.
  void Share() {
    std::call_once(share_once, [this] {
      // Name lookups and TLS sessions are shared between the slots; connections stay
      // per slot, since libcurl does not support one connection cache across threads.
      share = Curl().share_init();
      if (share != nullptr) {
        SetShareOption(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
        SetShareOption(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
        SetShareOption(share, CURLSHOPT_USERDATA, this);
        SetShareOption(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        SetShareOption(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      }
    });
  }

  ~Impl() {
    idle.clear();
    if (share != nullptr) Curl().share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }

  void Release(std::unique_ptr<Slot> s) {
    Curl().easy_reset(s->easy);
    std::lock_guard<std::mutex> g(mu);
    if (idle.size() < options.max_idle_handles) idle.push_back(std::move(s));
  }

  std::optional<std::string> Env(std::string_view name) const {
    if (!options.env) return std::nullopt;
    auto v = options.env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

  Result<Response> Do(const Context& ctx, const Request& req);
  // Every option of the transfer on its easy handle.
  void SetOptions(CURL* e, const Request& req, Transfer& t, const Plan& plan);
};

namespace {

std::shared_ptr<TransportError> MakeNode(TransportErrorKind kind, const Transfer& t,
                                         const std::string& what, int code, std::string detail,
                                         Error cause = Error()) {
  const ConnectionTrace& tr = t.response.trace;
  bool not_sent = !tr.sought || tr.NeverConnected();
  std::string text = what;
  if (!detail.empty()) text += ": " + detail;
  return std::make_shared<TransportError>(kind, not_sent, tr, code, std::move(text),
                                          std::move(cause));
}

// When the answer's head arrived whole before the body broke off, stalled past
// the deadline or was abandoned on an interrupt: the server took the request,
// which callers must not confuse with a lost connection.
void KeepResponseHead(TransportError& node, const Transfer& t) {
  if (!t.head_done || t.head_status < 200) return;
  Headers head;
  for (const auto& [name, value] : t.fields) head.Add(name, value);
  node.SetResponseHead(t.head_status, std::move(head));
}

Error MakeError(TransportErrorKind kind, const Transfer& t, const std::string& what, int code,
                std::string detail, Error cause = Error()) {
  return Error(MakeNode(kind, t, what, code, std::move(detail), std::move(cause)));
}

// A transfer stopped by its context or deadline, before it started or during it.
Error StopError(const Transfer& t, const std::string& what, const Error& stop) {
  auto kind = stop.Is(Canceled()) ? TransportErrorKind::kCanceled : TransportErrorKind::kDeadline;
  auto node = MakeNode(kind, t, what, 0, "", stop);
  KeepResponseHead(*node, t);
  return Error(std::move(node));
}

// What a request asks of its transfer, checked before anything goes out.
struct Plan {
  ParsedUrl url;
  bool head = false;
  bool with_body = false;
  Slist headers;  // the caller's fields, with libcurl's own defaults suppressed
  Slist resolve;  // the approved address, in approved-address mode
  std::string proxy;
};

// Checks the method, the URL and the header fields, and fills the plan; what
// names the request as its errors will, once the URL is parsed.
Error CheckRequest(const Request& req, const Transfer& t, std::string& what, Plan& plan) {
  auto invalid = [&](std::string detail) {
    return MakeError(TransportErrorKind::kInvalidRequest, t, what, 0, std::move(detail));
  };
  if (!IsToken(req.method)) return invalid("invalid method");
  auto parsed = ParseUrl(req.url);
  if (!parsed) return invalid(parsed.error().Message());
  plan.url = std::move(*parsed);
  what = req.method + " " + plan.url.shown;
  plan.head = req.method == "HEAD";
  if (plan.head && !req.body.empty()) return invalid("a HEAD request cannot carry a body");
  plan.with_body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";

  for (const auto& [name, value] : req.headers.Fields()) {
    if (!IsToken(name)) return invalid("invalid header field name");
    if (!ValidFieldValue(value)) return invalid(fmt::format("invalid value for header {}", name));
    // libcurl drops a field written "Name:"; "Name;" is its spelling of an empty value.
    if (!plan.headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return invalid("out of memory");
    }
  }
  // Suppress libcurl's own defaults so only the caller's fields go out.
  if (!req.headers.Has("Accept")) plan.headers.Append("Accept:");
  if (!req.headers.Has("Expect")) plan.headers.Append("Expect:");
  if (plan.with_body && !req.headers.Has("Content-Type")) plan.headers.Append("Content-Type:");
  return Error();
}

// The body cap, whether a lost request may go again, and the earlier of the
// context's deadline and the request's own.
void SetLimits(Transfer& t, const Context& ctx, const Request& req) {
  t.cap =
      static_cast<std::size_t>(req.max_body_bytes < 1 ? kDefaultMaxBodyBytes : req.max_body_bytes);
  t.replay_safe = req.allow_resend && (req.method == "GET" || req.method == "HEAD");
  t.deadline = ctx.Deadline();
  if (req.timeout.count() > 0) {
    auto own = SteadyClock::now() + req.timeout;
    if (!t.deadline || own < *t.deadline) t.deadline = own;
  }
}

// Approved-address mode: the caller approves the one address the name may
// reach, which the transfer pins.
Error PinAddress(const Context& ctx, const Request& req, Transfer& t, Plan& plan,
                 const std::string& what) {
  auto approved = req.approve_address(ctx, plan.url.host, plan.url.port);
  if (!approved) return MakeError(TransportErrorKind::kResolve, t, what, 0, "", approved.error());
  auto canonical = CanonicalAddress(*approved, t.pinned_family);
  if (!canonical) {
    return MakeError(TransportErrorKind::kResolve, t, what, 0,
                     "approved address is not a numeric address");
  }
  t.pinned = true;
  t.pinned_address = *canonical;
  t.pinned_port = plan.url.port;
  std::string shown_addr = t.pinned_family == AF_INET6 ? "[" + *canonical + "]" : *canonical;
  plan.resolve.Append(
      fmt::format("{}:{}:{}", ascii::Lower(plan.url.host), plan.url.port, shown_addr));
  return Error();
}

// TLS 1.2 at least, peers verified, to the server and to a proxy alike.
void SetTlsOptions(CURL* e, const std::optional<std::string>& ca_file,
                   const std::optional<std::string>& ca_dir) {
  SetOption(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SetOption(e, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(e, CURLOPT_SSL_VERIFYHOST, 2L);
  SetOption(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SetOption(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  SetOption(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    SetOption(e, CURLOPT_CAINFO, ca_file->c_str());
    SetOption(e, CURLOPT_PROXY_CAINFO, ca_file->c_str());
  }
  if (ca_dir) {
    SetOption(e, CURLOPT_CAPATH, ca_dir->c_str());
    SetOption(e, CURLOPT_PROXY_CAPATH, ca_dir->c_str());
  }
}

// The method, and the body it carries.
void SetMethodOptions(CURL* e, const Request& req, const Plan& plan) {
  if (plan.head) {
    SetOption(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    SetOption(e, CURLOPT_HTTPGET, 1L);
  } else if (plan.with_body) {
    SetOption(e, CURLOPT_POST, 1L);
    SetOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    SetOption(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") SetOption(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    SetOption(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// The callbacks that read and write the transfer.
void SetCallbacks(CURL* e, Transfer& t) {
  SetOption(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOption(e, CURLOPT_HEADERDATA, &t);
  SetOption(e, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOption(e, CURLOPT_WRITEDATA, &t);
  SetOption(e, CURLOPT_NOPROGRESS, 0L);
  SetOption(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  SetOption(e, CURLOPT_XFERINFODATA, &t);
  SetOption(e, CURLOPT_SOCKOPTFUNCTION, &OnSockopt);
  SetOption(e, CURLOPT_SOCKOPTDATA, &t);
  SetOption(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
  SetOption(e, CURLOPT_PREREQDATA, &t);
}

// How a transfer ended, read from its handle before the handle is given back.
struct Finished {
  CURLcode result = CURLE_OK;
  bool multi_failed = false;
  long status = 0;
  long connect_code = 0;
  std::string detail;
};

// Runs the transfer on the slot's multi handle until it ends or the context
// or deadline stops it (t.stopped).
Finished Run(Slot& slot, Transfer& t) {
  Finished f;
  CURL* e = slot.easy;
  f.multi_failed = Curl().multi_add_handle(slot.multi, e) != CURLM_OK;
  while (!f.multi_failed) {
    int running = 0;
    if (Curl().multi_perform(slot.multi, &running) != CURLM_OK) {
      f.multi_failed = true;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        f.result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (Error stop = StopReason(t)) {
      t.stopped = stop;
      break;
    }
    int wait = kPollMillis;
    if (t.deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - SteadyClock::now());
      wait = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, kPollMillis));
    }
    Curl().multi_poll(slot.multi, nullptr, 0, wait, nullptr);
  }
  Curl().multi_remove_handle(slot.multi, e);

  Curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &f.status);
  Curl().easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
  f.detail =
      t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(Curl().easy_strerror(f.result));
  return f;
}

// The response of a finished transfer, or the error that ended it.
Result<Response> Answer(Transfer& t, const Request& req, const std::string& what,
                        const std::string& proxy, const Finished& f) {
  if (t.stopped) return Fail(StopError(t, what, t.stopped));
  if (f.multi_failed) {
    return Fail(
        MakeError(TransportErrorKind::kOther, t, what, 0, "libcurl multi interface failed"));
  }
  auto finish = [&]() -> Result<Response> {
    t.response.status = static_cast<int>(f.status);
    for (auto& [name, value] : t.fields) t.response.headers.Add(std::move(name), std::move(value));
    return std::move(t.response);
  };
  if (t.response.body_over_cap) return finish();
  const int code = static_cast<int>(f.result);
  if (t.replay_refused) {
    return Fail(MakeError(TransportErrorKind::kReceive, t, what, code,
                          "the connection closed before a response and the request is not "
                          "sent again"));
  }
  if (t.head_over_cap) {
    return Fail(MakeError(TransportErrorKind::kReceive, t, what, code,
                          fmt::format("response headers exceeded {} bytes", req.max_header_bytes)));
  }
  if (t.pin_refused) {
    return Fail(MakeError(TransportErrorKind::kResolve, t, what, code,
                          "connection to an address that was not approved refused"));
  }
  if (f.result != CURLE_OK) {
    TransportErrorKind kind = KindOf(f.result);
    if (!proxy.empty() && !t.response.trace.obtained &&
        ((f.connect_code != 0 && f.connect_code != 200) || f.result == CURLE_COULDNT_CONNECT)) {
      kind = TransportErrorKind::kProxy;
    }
    auto node = MakeNode(kind, t, what, code, f.detail);
    KeepResponseHead(*node, t);
    return Fail(Error(std::move(node)));
  }
  return finish();
}

}  // namespace

Result<Response> Client::Impl::Do(const Context& ctx, const Request& req) {
  Transfer t;
  t.request = &req;
  t.ctx = &ctx;
  std::string what = req.method + " " + req.url;

  if (auto lib = OpenCurl(); !lib) {
    // Reported as a connection sought and never obtained: nothing was sent.
    // The URL is not shown, as it was not parsed (it may carry user info).
    t.response.trace.sought = true;
    return Fail(MakeError(TransportErrorKind::kOther, t, req.method + " request", 0,
                          "the HTTP library could not be loaded: " + lib.error().Message()));
  }
  Share();

  Plan plan;
  if (Error invalid = CheckRequest(req, t, what, plan)) return Fail(std::move(invalid));
  SetLimits(t, ctx, req);
  if (Error stop = StopReason(t)) return Fail(StopError(t, what, stop));

  // From here on the transport is getting a connection.
  t.response.trace.sought = true;
  if (req.hooks.get_connection) req.hooks.get_connection();
  if (req.approve_address) {
    if (Error refused = PinAddress(ctx, req, t, plan, what)) return Fail(std::move(refused));
  }
  plan.proxy = t.pinned ? ""
                        : ProxyFor(req.proxy, plan.url.scheme, plan.url.host, plan.url.port,
                                   options.env);

  // An approved-address request gets a slot of its own: the pinned name must never
  // reach a cache that later requests would consult.
  std::unique_ptr<Slot> slot = t.pinned ? std::make_unique<Slot>() : Acquire();
  if (!slot->ok()) {
    return Fail(MakeError(TransportErrorKind::kOther, t, what, 0, "could not create a handle"));
  }
  SetOptions(slot->easy, req, t, plan);
  Finished finished = Run(*slot, t);
  if (t.pinned) {
    slot.reset();
  } else {
    Release(std::move(slot));
  }
  return Answer(t, req, what, plan.proxy, finished);
}

void Client::Impl::SetOptions(CURL* e, const Request& req, Transfer& t, const Plan& plan) {
  SetOption(e, CURLOPT_URL, req.url.c_str());
  SetOption(e, CURLOPT_PATH_AS_IS, 1L);
  SetOption(e, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(e, CURLOPT_FOLLOWLOCATION, 0L);
  SetOption(e, CURLOPT_NOSIGNAL, 1L);
  SetOption(e, CURLOPT_ERRORBUFFER, t.errbuf);
  SetTlsOptions(e, Env("SSL_CERT_FILE"), Env("SSL_CERT_DIR"));
  // An empty proxy disables libcurl's own reading of the proxy variables.
  SetOption(e, CURLOPT_PROXY, plan.proxy.c_str());
  SetOption(e, CURLOPT_NOPROXY, "");
  SetOption(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetOption(e, CURLOPT_TCP_KEEPALIVE, 1L);
  SetOption(e, CURLOPT_TCP_KEEPIDLE, 30L);
  SetOption(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (req.connect_timeout.count() > 0) {
    SetOption(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  SetOption(e, CURLOPT_HTTPHEADER, plan.headers.get());
  SetMethodOptions(e, req, plan);
  SetCallbacks(e, t);
  if (t.pinned) {
    SetOption(e, CURLOPT_RESOLVE, plan.resolve.get());
    SetOption(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    SetOption(e, CURLOPT_OPENSOCKETDATA, &t);
    SetOption(e, CURLOPT_FRESH_CONNECT, 1L);
    SetOption(e, CURLOPT_FORBID_REUSE, 1L);
  } else if (share != nullptr) {
    SetOption(e, CURLOPT_SHARE, share);
  }
}

Client::Client() : Client(ClientOptions{}) {}
Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  return impl_->Do(ctx, request);
}

}  // namespace quinda::httpx
