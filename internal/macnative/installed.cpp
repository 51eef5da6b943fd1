/*
 * Decides whether an intact installation is present, going from cheap local evidence to the
 * signature tool. The manifest is read first, since it supplies the package version expected in
 * the receipt and the list of files to check. Receipt, files and signatures follow in that order,
 * and the first failure ends the inspection.
 */
#include "internal/macnative/installed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/macnative/errors.hpp"
#include "internal/macnative/protected.hpp"
#include "internal/macpackage/manifest.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"

namespace quinda::macnative {
namespace {

// The path is examined before it is opened, and the opened file must be the same one, so a swap
// between the two steps is refused. The mode must be exactly 0644.
Result<std::string> readManifest(const std::string& path) {
  auto inspected = sys::Lstat(path);
  if (!inspected || !inspected->IsRegular() || inspected->size < 0 ||
      static_cast<std::size_t>(inspected->size) > macpackage::kManifestReadCap ||
      inspected->Perm() != 0644) {
    return Fail(ErrPayload());
  }
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the check
  // above.
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  auto opened = sys::Fstat(fd->Get());
  if (!opened || !opened->SameFile(*inspected)) return Fail(ErrPayload());
  // One byte more than the cap, so a file that grew after the size check is noticed instead of
  // being silently cut off.
  std::string out(macpackage::kManifestReadCap + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd->Get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrPayload());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > macpackage::kManifestReadCap) return Fail(ErrPayload());
  out.resize(got);
  return out;
}

// Splits each line at its first colon and space: "volume: /" gives volume the value "/". Lines
// without that separator are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> receiptFields(std::string_view out) {
  std::map<std::string, std::string> fields;
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    std::size_t sep = line.find(": ");
    if (sep != std::string_view::npos) {
      fields[std::string(line.substr(0, sep))] = std::string(line.substr(sep + 2));
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return fields;
}

}  // namespace

Result<Installed> InspectInstalled(const Context& ctx, const std::string& root,
                                   const macpackage::VerifySettings& settings) {
  if (auto st = Protected(root, kInstalledManifest); !st) return Fail(st.error());
  auto bytes = readManifest(maintenance::UnderRoot(root, kInstalledManifest));
  if (!bytes) return Fail(bytes.error());
  auto decoded = macpackage::DecodeManifest(*bytes, "", "", "");
  if (!decoded) return Fail(decoded.error());
  const auto& m = decoded->manifest;

  auto receipt = macpackage::RunApple(ctx, settings.tools.pkgutil,
                                      {"--pkg-info", std::string(macpackage::kPackageIdentifier)},
                                      settings.limits);
  if (!receipt) return Fail(ErrProtection());
  auto f = receiptFields(*receipt);
  // Looked up with find because this line may be absent or empty. The other fields are required: a
  // missing one reads as an empty string and fails its comparison.
  auto location = f.find("location");
  if (f["package-id"] != macpackage::kPackageIdentifier || f["version"] != m.package_version ||
      f["volume"] != "/" ||
      (location != f.end() && !location->second.empty() && location->second != "/")) {
    return Fail(ErrPayload());
  }

  // Digests are settled for all listed files before any signature is examined.
  for (const auto& file : m.files) {
    std::string logical = "/" + file.path;
    if (auto st = Protected(root, logical); !st) return Fail(st.error());
    if (auto st = macpackage::VerifyFile(maintenance::UnderRoot(root, logical), file.path,
                                         file.size, file.sha256, file.mode);
        !st) {
      return Fail(st.error());
    }
  }
  for (auto exe : {kInstalledCommand, kInstalledHelper}) {
    if (auto st = macpackage::VerifyExecutable(ctx, settings, maintenance::UnderRoot(root, exe));
        !st) {
      return Fail(st.error());
    }
  }
  return Installed{m.version, decoded->digest, true};
}

}  // namespace quinda::macnative
