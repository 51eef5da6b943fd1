/*
 * Fetches the package named by an update request and leaves it on disk only if its size and
 * SHA-256 digest match the request. Download supplies a transport of its own and
 * DownloadWithClient does the rest. The response head is judged before the file is created, and
 * the body, held whole in memory, before its first byte is written. A bad response gives
 * ErrPayload, while file errors keep their own cause.
 */
#include "internal/macnative/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/sha256.hpp"
#include "internal/httpx/client.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macnative/process.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/sync.hpp"

#ifndef QUINDA_DOWNLOAD_ORIGIN
// Used only when the build does not define an origin itself.
#define QUINDA_DOWNLOAD_ORIGIN "https://downloads.tarnwick.software"
#endif

namespace quinda::macnative {
namespace {

class HttpxTransport final : public PackageTransport {
 public:
  explicit HttpxTransport(httpx::Environment env) : client_(options(std::move(env))) {}
  Result<httpx::Response> Do(const Context& ctx, const httpx::Request& request) override {
    return client_.Do(ctx, request);
  }

 private:
  // Static because it runs while client_ is still being constructed.
  static httpx::ClientOptions options(httpx::Environment env) {
    httpx::ClientOptions o;
    o.env = std::move(env);
    o.max_idle_handles = 0;  // no connection outlives the download
    return o;
  }
  httpx::Client client_;
};

bool validUpdate(const maintenance::Request& r) {
  return maintenance::ValidateRequest(r) && r.action == "update";
}

}  // namespace

std::string_view DefaultDownloadOrigin() {
  return QUINDA_DOWNLOAD_ORIGIN;
}

// Version 1.4.0 gives a path of /downloads/v1.4.0/quinda_1.4.0_macos.pkg.
std::string PackageURL(std::string_view origin, std::string_view version) {
  return std::string(origin) + "/downloads/v" + std::string(version) + "/quinda_" +
         std::string(version) + "_macos.pkg";
}

quinda::Status Download(const Context& ctx, const std::string& dest,
                        const maintenance::Request& request, const DownloadSettings& settings) {
  if (Error done = ctx.Err()) return Fail(done);
  HttpxTransport transport(settings.env);
  return DownloadWithClient(ctx, dest, transport, request, settings);
}

quinda::Status DownloadWithClient(const Context& ctx, const std::string& dest,
                                  PackageTransport& transport, const maintenance::Request& request,
                                  const DownloadSettings& settings) {
  // Comes first because the version goes into the URL and the size sets the body cap.
  if (!validUpdate(request)) return Fail(maintenance::ErrInvalidRequest());
  httpx::Request req;
  req.method = "GET";
  req.url = PackageURL(settings.origin, request.version);
  req.headers.Add("User-Agent", "Quinda-update/1");
  req.proxy = httpx::ProxyMode::kDirect;
  req.connect_timeout = settings.connect_timeout;
  req.header_timeout = settings.header_timeout;
  // One byte past the pinned size is enough to tell a longer body.
  req.max_body_bytes = request.size + 1;
  auto resp = transport.Do(ctx, req);
  if (!resp) return Fail(ErrPayload());
  if (resp->status != 200) return Fail(ErrPayload());
  // Any named encoding is refused, even identity; only an empty value passes.
  for (const auto& enc : resp->headers.Values("Content-Encoding")) {
    if (!enc.empty()) return Fail(ErrPayload());
  }
  // A missing header passes, as the body is measured later anyway. If there are several, each must
  // be a plain number equal to the pinned size.
  for (const auto& len : resp->headers.Values("Content-Length")) {
    auto n = PlainDecimal(len);
    if (!n || *n != request.size) return Fail(ErrPayload());
  }

  // O_EXCL makes this fail when dest exists. That return comes before discard can run, so a file
  // that was already there is not removed.
  auto fd = sys::OpenNoFollow(dest, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return Fail(fd.error());
  auto discard = [&](Error e) -> quinda::Status {
    (void)fd->Close();
    ::unlink(dest.c_str());
    return Fail(std::move(e));
  };
  // The umask can take bits away from the mode given at creation; this sets exactly 0600.
  if (::fchmod(fd->Get(), 0600) != 0) return discard(sys::ErrnoError("chmod", dest, errno));
  const std::string& body = resp->body;
  if (resp->body_over_cap || static_cast<int64_t>(body.size()) != request.size ||
      sha256::HexDigest(body) != request.sha256) {
    return discard(ErrPayload());
  }
  std::size_t off = 0;
  // A write may take only part of the data: if 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left. An interrupted call is simply repeated.
  while (off < body.size()) {
    ssize_t n = ::write(fd->Get(), body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(sys::ErrnoError("write", dest, errno));
    off += static_cast<std::size_t>(n);
  }
  if (auto st = sys::SyncFd(fd->Get(), dest); !st) return discard(st.error());
  // The descriptor has already had its Close here, so the file is unlinked directly and not
  // through discard, which would close it again.
  if (auto st = fd->Close(dest); !st) {
    ::unlink(dest.c_str());
    return Fail(st.error());
  }
  return {};
}

}  // namespace quinda::macnative
