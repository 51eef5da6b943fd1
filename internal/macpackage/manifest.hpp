// The release manifest ("quinda.mac-release.v1"): every file a release puts on
// the machine with its size, SHA-256 and permission bits. Its digest names
// one exact installed release in update records and removal requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::macpackage {

inline constexpr std::string_view kManifestSchema = "quinda.mac-release.v1";
// Payload-relative paths (no leading slash).
inline constexpr std::string_view kManifestPath = "Library/Application Support/Quinda/release.json";
inline constexpr std::string_view kCommandPath = "usr/local/bin/quinda";
inline constexpr std::string_view kHelperPath =
    "Library/Application Support/Quinda/quinda-maintenance";
inline constexpr std::string_view kLicensePath = "usr/local/share/quinda/LICENSE";
inline constexpr std::string_view kNoticePath = "usr/local/share/quinda/NOTICE";
inline constexpr std::string_view kThirdPartyPrefix =
    "usr/local/share/quinda/third_party_licenses/";

inline constexpr std::size_t kManifestReadCap = 131072;
inline constexpr int64_t kMaxPayloadBytes = 134217728;
inline constexpr uint32_t kExecutableMode = 0755;  // 493
inline constexpr uint32_t kDataMode = 0644;        // 420

struct ManifestFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  uint32_t mode = 0;

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
  std::string schema_version;
  std::string version;
  std::string package_version;
  std::string commit;
  std::vector<std::string> architectures;
  std::vector<ManifestFile> files;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct DecodedManifest {
  Manifest manifest;
  std::string digest;  // SHA-256 of the exact bytes decoded
};

// Strict decoding and every format rule; each expectation is checked only when
// not empty. Every refusal is ErrPackage().
Result<DecodedManifest> DecodeManifest(std::string_view bytes, std::string_view expected_version,
                                       std::string_view expected_package_version,
                                       std::string_view expected_commit);

// The release version form: three numbers without leading zeros and an
// optional "-" suffix of dot-separated alphanumeric identifiers.
bool ValidReleaseVersion(std::string_view v);

// A payload path the manifest may list.
bool AllowedPayloadPath(std::string_view path);

// The bytes of a regular file of at most max bytes, read from the object that
// was inspected. An open failure passes through; other refusals ErrPackage().
Result<std::string> ReadBounded(const std::string& path, std::size_t max);

// Checks an expanded payload tree: nothing but the manifest's files and their
// folders, safe modes, then every listed file's size, digest and mode.
quinda::Status VerifyPayload(const std::string& root, const Manifest& m);

// One file: a regular file with one link, exact size, exact permission bits,
// no special bits, and the expected digest. rel is not used by the check.
quinda::Status VerifyFile(const std::string& full, std::string_view rel, int64_t size,
                          std::string_view sha256, uint32_t mode);

// The manifest's own path and every listed path, sorted by bytes.
std::vector<std::string> AllowedPaths(const Manifest& m);

}  // namespace quinda::macpackage
