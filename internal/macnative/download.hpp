// Fetching the one package an update request pins, straight from the maker's
// download site (never through a proxy), into a file that must not exist yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/httpx/request.hpp"
#include "internal/maintenance/records.hpp"
#include "internal/maintenance/request.hpp"

namespace quinda::macnative {

// The package download origin (a build setting).
std::string_view DefaultDownloadOrigin();

// origin + "/downloads/v" + version + "/quinda_" + version + "_macos.pkg".
std::string PackageURL(std::string_view origin, std::string_view version);

// A downloaded and verified package; the helper stores it in its records.
using maintenance::Package;

// What sends the download request; the real one is a direct-connection
// httpx client.
class PackageTransport {
 public:
  virtual ~PackageTransport() = default;
  virtual Result<httpx::Response> Do(const Context& ctx, const httpx::Request& request) = 0;
};

struct DownloadSettings {
  std::string origin{DefaultDownloadOrigin()};
  // Read only for TLS trust anchors: the download never uses a proxy.
  httpx::Environment env = httpx::ProcessEnvironment();
  std::chrono::milliseconds connect_timeout{30000};
  // From the request sent to the end of the response head.
  std::chrono::milliseconds header_timeout{30000};
};

// Builds a fresh client (nothing kept between downloads) and fetches.
quinda::Status Download(const Context& ctx, const std::string& dest,
                        const maintenance::Request& request, const DownloadSettings& settings);

// The fetch itself with the transport given: GET with "User-Agent:
// Quinda-update/1"; status 200, no compression, the announced length unknown
// or exact, exactly size bytes with the pinned digest; the file is created
// 0600 and must not exist, flushed, and removed again on any failure.
quinda::Status DownloadWithClient(const Context& ctx, const std::string& dest,
                                  PackageTransport& transport, const maintenance::Request& request,
                                  const DownloadSettings& settings);

}  // namespace quinda::macnative
