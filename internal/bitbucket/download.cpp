#include "internal/bitbucket/download.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/ascii.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/clierr/error.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/resolve.hpp"
#include "internal/httpx/transport_error.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::bitbucket {
namespace {

constexpr std::array<int, 5> kRedirectStatuses = {301, 302, 303, 307, 308};

bool IsRedirectStatus(int status) {
  for (int s : kRedirectStatuses) {
    if (s == status) return true;
  }
  return false;
}

bool IPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

clierr::Record Unsafe(quinda::Error cause) {
  return clierr::Wrap("unsafe_download_redirect", "refusing unsafe download destination", 4,
                      std::move(cause));
}

// The destination rules, applied to the first URL and to every redirect.
Status CheckDestination(const Context& ctx, std::string_view url, const DownloadOptions& options) {
  auto u = security::ParseURL(url);
  const std::string host = u ? u->Hostname() : std::string();
  if (!u || u->scheme != "https" || u->has_userinfo || host.empty() || IPLiteral(host) ||
      (!u->host.empty() && u->host.front() == '[')) {
    return Fail("download URL must be a public HTTPS hostname");
  }
  if (std::string port = u->Port(); !port.empty() && port != "443") {
    return Fail("non-default download ports are blocked");
  }
  if (options.resolve) return security::PublicDestination(host, options.resolve, options.blocked);
  return security::PublicDestination(
      host, [&ctx](const std::string& name) { return httpx::ResolveHost(ctx, name); },
      options.blocked);
}

// Removes "." and ".." segments from an absolute path (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing = false;
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (true) {
    std::string_view seg = rest.substr(0, rest.find('/'));
    bool last = seg.size() == rest.size();
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    rest.remove_prefix(seg.size() + 1);
  }
  std::string joined;
  for (std::string_view s : out) {
    joined += '/';
    joined += s;
  }
  if (trailing) joined += '/';
  return joined.empty() ? "/" : joined;
}

// The absolute URL a Location names, relative to the URL that answered.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  auto b = security::ParseURL(base);
  if (!b) return Fail(b.error());
  auto l = security::ParseURL(location);
  if (!l) return Fail(l.error());
  auto with_query = [](std::string s, const security::URLRef& u) {
    if (!u.raw_query.empty()) s += "?" + u.raw_query;
    return s;
  };
  if (!l->scheme.empty()) {
    std::string s(location);
    return s.substr(0, s.find('#'));
  }
  std::string authority = b->scheme + "://";
  if (l->has_authority) {
    std::string s = b->scheme + ":" + std::string(location);
    return s.substr(0, s.find('#'));
  }
  authority += b->host;
  if (l->raw_path.empty()) {
    return with_query(authority + b->raw_path, l->raw_query.empty() ? *b : *l);
  }
  if (l->raw_path.front() == '/') return with_query(authority + RemoveDotSegments(l->raw_path), *l);
  std::string dir = b->raw_path.substr(0, b->raw_path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return with_query(authority + RemoveDotSegments(dir + l->raw_path), *l);
}

std::string CapText(std::string_view s, std::size_t cap) {
  return std::string(s.substr(0, cap));
}

// The sender of the options, or a transport made for the one call.
Sender downloadSender(const DownloadOptions& options) {
  if (options.send) return options.send;
  auto http = std::make_shared<httpx::Client>(
      httpx::ClientOptions{options.env ? options.env : httpx::ProcessEnvironment()});
  return [http](const Context& c, const httpx::Request& r) { return http->Do(c, r); };
}

// The approval of the address a download connects to: the first the name
// resolves to that the policy permits, chosen again when connecting, so the
// one used is the one checked.
httpx::AddressApprover approvedDownloadAddress(const DownloadOptions& options) {
  return [resolve = options.resolve, blocked = options.blocked](
             const Context& c, const std::string& host, int) -> Result<std::string> {
    if (Error e = c.Err()) return Fail(e);
    auto addresses = resolve ? resolve(host) : httpx::ResolveHost(c, host);
    if (!addresses) return Fail(addresses.error());
    for (const std::string& a : *addresses) {
      if (!(blocked ? blocked(a) : security::BlockedIP(a))) return a;
    }
    return Fail("hostname has no permitted public address");
  };
}

// The first request of a download: a GET, direct, without credentials.
httpx::Request downloadRequest(std::string_view url, std::string_view range, std::int64_t limit,
                               const DownloadOptions& options) {
  httpx::Request req;
  req.method = "GET";
  req.url = std::string(url);
  if (!range.empty()) req.headers.Set("Range", std::string(range));
  // An error answer's body is kept for display up to its own cap, so a small
  // limit never hides why the host refused; success bodies are held to limit.
  req.max_body_bytes = std::max<std::int64_t>(limit, kDownloadErrorBodyCap);
  req.timeout = kExchangeTimeout;
  req.connect_timeout = std::chrono::seconds(10);
  req.proxy = httpx::ProxyMode::kDirect;
  req.approve_address = approvedDownloadAddress(options);
  return req;
}

// A send that failed, as the download's error.
quinda::Error downloadSendFailure(const quinda::Error& cause) {
  // A sender that already judged the failure hands back its own record.
  if (clierr::Find(cause) != nullptr) return cause;
  // Answered, then the body broke off: the exchange reached the host.
  auto rec = httpx::AfterResponseHead(cause)
                 ? clierr::Wrap("download_read_error",
                                "credential-free download response could not be read", 7, cause)
                 : clierr::Wrap("download_transport_error", "credential-free download failed", 7,
                                cause);
  rec->Retryable = true;
  return clierr::ToError(rec);
}

// Points req at the destination of the redirect to location, the made-th
// request having answered it, or gives why it is not followed.
quinda::Error followDownloadRedirect(const Context& ctx, httpx::Request& req,
                                     const std::string& location, int made,
                                     const DownloadOptions& options) {
  if (made >= 3) {
    return clierr::ToError(
        clierr::New("download_redirect_limit", "download exceeded the redirect limit", 7));
  }
  auto next = ResolveLocation(req.url, location);
  if (!next) {
    auto rec = clierr::Wrap("download_transport_error", "credential-free download failed", 7,
                            next.error());
    rec->Retryable = true;
    return clierr::ToError(rec);
  }
  if (Status st = CheckDestination(ctx, *next, options); !st) {
    return clierr::ToError(Unsafe(st.error()));
  }
  req.url = std::move(*next);
  req.headers.Remove("Authorization");
  req.headers.Remove("Cookie");
  req.headers.Remove("Proxy-Authorization");
  return quinda::Error();
}

// The download of an answer that is not a redirect: its body within limit
// on a success, its error otherwise.
DownloadResult downloadAnswer(httpx::Response& resp, std::int64_t limit) {
  DownloadResult out;
  if (resp.status >= 200 && resp.status <= 399) {
    if (resp.body_over_cap || static_cast<std::int64_t>(resp.body.size()) > limit) {
      out.Err =
          clierr::ToError(clierr::New("response_too_large", "download exceeded byte limit", 7));
      return out;
    }
    out.Body = std::move(resp.body);
    out.Header = std::move(resp.headers);
    out.Status = resp.status;
    return out;
  }
  // An error status: its body comes from a host outside Bitbucket, so only a
  // bounded, terminal-safe part of it is kept, and its size never hides the status.
  StatusClass cls = ClassifyStatus(resp.status);
  auto rec = clierr::New("download_http_error", "download returned an error", cls.exit_code);
  rec->Retryable = cls.retryable;
  rec->HTTPStatus = resp.status;
  rec->Upstream = json::Value::String(
      security::SanitizeTerminal(CapText(ascii::TrimSpace(resp.body), kDownloadErrorBodyCap)));
  rec->TraceID = resp.headers.Get("Atl-Traceid").value_or("");
  out.Err = clierr::ToError(rec);
  out.Header = std::move(resp.headers);
  out.Status = resp.status;
  return out;
}

}  // namespace

DownloadResult Download(const Context& ctx, std::string_view url, std::string_view range,
                        std::int64_t limit, const DownloadOptions& options) {
  if (limit < 1 || limit > kMaxResponseBytes) limit = kMaxResponseBytes;
  DownloadResult out;
  if (Status st = CheckDestination(ctx, url, options); !st) {
    out.Err = clierr::ToError(Unsafe(st.error()));
    return out;
  }
  Sender send = downloadSender(options);
  httpx::Request req = downloadRequest(url, range, limit, options);
  for (int made = 1;; ++made) {
    auto resp = send(ctx, req);
    if (!resp) {
      out.Err = downloadSendFailure(resp.error());
      return out;
    }
    auto location = resp->headers.Get("Location");
    if (!IsRedirectStatus(resp->status) || !location || location->empty()) {
      return downloadAnswer(*resp, limit);
    }
    if (quinda::Error refused = followDownloadRedirect(ctx, req, *location, made, options)) {
      out.Err = refused;
      return out;
    }
  }
}

bool retryableExternalDownload(const quinda::Error& err) {
  if (!err || IsStop(err)) return false;
  return err.Find([](const ErrorNode& n) {
    auto* rec = dynamic_cast<const clierr::Error*>(&n);
    return rec != nullptr && rec->Retryable;
  }) != nullptr;
}

Result<std::string> exactOriginReadRedirectPath(std::string_view location) {
  auto u = security::ValidateExactOrigin(location);
  if (!u) return Fail(u.error());
  std::string escaped = u->raw_path;
  if (std::size_t cr = u->path.find('\r'); cr != std::string::npos) {
    bool single = u->path.find('\r', cr + 1) == std::string::npos;
    bool range_path = false;
    for (std::string_view kind : {"/diff/", "/diffstat/", "/patch/", "/file-conflicts/"}) {
      if (u->path.find(kind) != std::string::npos) range_path = true;
    }
    if (!single || !range_path) return Fail("redirect contains an unsupported control character");
    std::string decoded = u->path;
    decoded.replace(cr, 1, "..");
    escaped = EscapePath(decoded);
  }
  std::string request_path = escaped;
  if (!u->raw_query.empty()) request_path += "?" + u->raw_query;
  if (auto checked = security::ValidateAPIPath(request_path, false); !checked) {
    return Fail(checked.error());
  }
  return request_path;
}

namespace {

// Why a read cannot follow redirects: only a GET or HEAD without a body
// that changes nothing can.
Status checkRedirectableRead(const Request& request, const std::string& method) {
  if (method != "GET" && method != "HEAD") {
    return clierr::Fail(
        clierr::Field("method", "redirect following is supported only for GET or HEAD"));
  }
  if (request.Mutation || !request.Body.empty()) {
    return clierr::Fail(clierr::Field(
        "request", "redirect following is supported only for read requests without a body"));
  }
  return {};
}

// The Location of a redirect answer, or why it is not followed: none given,
// or one given before in the same read.
Result<std::string> redirectedReadLocation(const Response& response,
                                           std::set<std::string>& seen) {
  std::string location(ascii::TrimSpace(response.Header.Get("Location").value_or("")));
  if (location.empty()) {
    return clierr::Fail(clierr::New("read_redirect_invalid", "read redirect omitted Location", 7));
  }
  if (!seen.insert(location).second) {
    return clierr::Fail(
        clierr::New("read_redirect_cycle", "read redirect repeated a destination", 7));
  }
  return location;
}

// A redirect away from the API origin: a GET that allows it fetches it
// without the credential, again after a wait while the failure is
// retryable, three times at most. A status the caller accepts is its
// answer, without a body.
Result<Response> readOffOrigin(const Context& ctx, const Request& request,
                               const std::string& method, const std::string& location,
                               const std::set<int>& allowed,
                               const std::function<Status(int)>& waitBefore,
                               const DownloadOptions& options) {
  if (!request.FollowDownload) {
    return clierr::Fail(clierr::New("unsafe_read_redirect",
                                    "read redirect left the authenticated API origin", 4));
  }
  if (method == "HEAD") {
    return clierr::Fail(clierr::New("unsafe_read_redirect",
                                    "HEAD redirect left the authenticated API origin", 4));
  }
  const std::string range = request.Header.Get("Range").value_or("");
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (Status st = waitBefore(attempt); !st) return Fail(st.error());
    }
    DownloadResult d = Download(ctx, location, range, request.MaxBytes, options);
    if (!d.Err) return Response{d.Status, std::move(d.Header), std::move(d.Body)};
    if (d.Status != 0 && allowed.contains(d.Status)) {
      return Response{d.Status, std::move(d.Header), std::string()};
    }
    if (attempt < 2 && retryableExternalDownload(d.Err)) continue;
    return Fail(d.Err);
  }
}

}  // namespace

Result<Response> Client::ReadWithRedirects(const Context& ctx, const Request& request,
                                           std::string* answered_path) const {
  const std::string method = ascii::Upper(ascii::TrimSpace(request.Method));
  if (Status st = checkRedirectableRead(request, method); !st) return Fail(st.error());
  Request current = request;
  for (int s : kRedirectStatuses) current.AllowedStatus.insert(s);
  std::set<std::string> seen;
  for (int round = 0; round < 4; ++round) {
    auto response = Do(ctx, current);
    if (!response) return response;
    // Only a redirect moves on; another 3xx the caller accepted (304) is its answer.
    if (!IsRedirectStatus(response->Status)) {
      if (answered_path != nullptr) *answered_path = current.Path;
      return response;
    }
    auto location = redirectedReadLocation(*response, seen);
    if (!location) return Fail(location.error());
    auto next = exactOriginReadRedirectPath(*location);
    if (!next) {
      return readOffOrigin(
          ctx, request, method, *location, current.AllowedStatus,
          [this, &ctx](int attempt) { return wait(ctx, attempt); }, downloadOptions());
    }
    if (round == 3) {
      return clierr::Fail(clierr::New("read_redirect_limit", "read exceeded the redirect limit", 7));
    }
    current.Path = std::move(*next);
    current.Query.clear();
  }
  // Not reached: the fourth round returns or fails.
  return clierr::Fail(clierr::New("read_redirect_limit", "read exceeded the redirect limit", 7));
}

}  // namespace quinda::bitbucket
