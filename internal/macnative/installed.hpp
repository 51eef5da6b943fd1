// Whether the machine holds an intact official installation: the manifest,
// the package receipt, every listed file and both executables' signatures.
#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/macpackage/verify.hpp"
#include "internal/maintenance/records.hpp"

namespace quinda::macnative {

inline constexpr std::string_view kInstalledManifest =
    "/Library/Application Support/Quinda/release.json";
inline constexpr std::string_view kInstalledCommand = "/usr/local/bin/quinda";
inline constexpr std::string_view kInstalledHelper =
    "/Library/Application Support/Quinda/quinda-maintenance";

using maintenance::Installed;

// Reads only. The first failure ends it: ErrProtection() for an unprotected
// path or a failed receipt tool, ErrPayload() for a manifest file or receipt
// that does not match, and the package checks' own errors.
Result<Installed> InspectInstalled(const Context& ctx, const std::string& root,
                                   const macpackage::VerifySettings& settings);

}  // namespace quinda::macnative
