// Proof that an installer package is the maker's signed and notarised
// package, carries exactly the expected release, and runs no script but the
// one that creates the usage gate; and the signature and architecture check
// of the installed executables.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/macpackage/manifest.hpp"
#include "internal/macpackage/tools.hpp"

namespace quinda::macpackage {

inline constexpr std::string_view kPackageIdentifier = "software.tarnwick.quinda.cli";
inline constexpr std::string_view kCommandSigningID = "software.tarnwick.quinda.cli";
inline constexpr std::string_view kHelperSigningID = "software.tarnwick.quinda.maintenance";
inline constexpr int64_t kMaxPackageBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kPostinstallScript =
    "#!/bin/sh\nexec \"/Library/Application Support/Quinda/quinda-maintenance\" "
    "--initialize-usage\n";

// The maker's Apple developer team identifier (a build setting).
std::string_view DefaultTeamID();

struct VerifySettings {
  ToolPaths tools;
  std::string team_id{DefaultTeamID()};
  // Where the expansion folder is made; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  RunLimits limits;
};

// A verified package. Close (also run on destruction) removes the expansion.
class Verified {
 public:
  Verified() = default;
  Verified(Verified&& o) noexcept;
  Verified& operator=(Verified&& o) noexcept;
  Verified(const Verified&) = delete;
  Verified& operator=(const Verified&) = delete;
  ~Verified();

  Manifest manifest;
  std::string manifest_digest;
  std::string payload;  // the expanded payload root
  bool initializes_usage = false;

  // Removes the temporary folder; a removal error keeps it for another try.
  quinda::Status Close();
  const std::string& TempDir() const { return temp_; }

 private:
  friend Result<Verified> Verify(const Context&, const VerifySettings&, const std::string&,
                                 std::string_view, std::string_view, std::string_view);
  std::string temp_;
};

// The whole verification sequence; each expectation may be empty (not checked).
Result<Verified> Verify(const Context& ctx, const VerifySettings& settings,
                        const std::string& package, std::string_view expected_version,
                        std::string_view expected_package_version,
                        std::string_view expected_commit);

// Code signature (anchored at Apple, the maker's team, the identifier chosen
// by the file name) and exactly the arm64 and x86_64 architectures.
quinda::Status VerifyExecutable(const Context& ctx, const VerifySettings& settings,
                                const std::string& path);

// The code-signing requirement for an identifier.
std::string SigningRequirement(std::string_view team_id, std::string_view identifier);

// Steps of the sequence, exposed for their own tests.
namespace detail {
// The signer check on pkgutil --check-signature output: the leaf certificate
// line must be a Developer ID Installer certificate ending in "(TEAM)".
bool SignatureOutputAccepted(std::string_view output, std::string_view team_id);

struct PackageInfo {
  std::string version;
  bool initializes_usage = false;
};
// Checks the expansion folder's entries, PackageInfo and scripts.
Result<PackageInfo> CheckExpanded(const std::string& expanded);
// Checks a PackageInfo document alone; has_scripts tells whether it asks for one.
Result<PackageInfo> CheckPackageInfo(std::string_view xml, bool& has_scripts);
// Checks an lsbom -s listing against the manifest.
quinda::Status CheckBomListing(std::string_view listing, const Manifest& m);
}  // namespace detail

}  // namespace quinda::macpackage
