// Path rules of the machine-wide installation, and the install root.
//
// Records always carry the logical macOS paths ("/Library/Application
// Support/Quinda/..."); the install root (default "/") is put in front only
// where a system call is made, so the same checks run in tests against a
// temporary root-owned tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quinda::maintenance {

// The fixed logical paths of a machine-wide installation.
inline constexpr std::string_view kMachineCommand = "/usr/local/bin/quinda";
inline constexpr std::string_view kMachineHelper =
    "/Library/Application Support/Quinda/quinda-maintenance";
inline constexpr std::string_view kMachineManifest =
    "/Library/Application Support/Quinda/release.json";
inline constexpr std::string_view kMachineSupport = "/Library/Application Support/Quinda";
inline constexpr std::string_view kMachineShare = "/usr/local/share/quinda";

// The real path of a logical machine path under the install root.
std::string UnderRoot(std::string_view root, std::string_view logical);

// A path that is absolute and that lexical cleaning would leave unchanged:
// no empty, "." or ".." element and no trailing slash (except "/" itself).
bool IsCleanAbsolute(std::string_view path);

}  // namespace quinda::maintenance
