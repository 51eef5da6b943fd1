// The text shapes shared by every maintenance record.
//
// Hand-written matchers for ^[0-9a-f]{32}$, ^[0-9a-f]{64}$ and the three-part
// release version; they need no start-up compilation and never allocate.
#pragma once

#include <string_view>

namespace quinda::maintenance {

// 32 lower-case hexadecimal characters.
bool ValidOperationID(std::string_view s);

// 64 lower-case hexadecimal characters (a SHA-256 digest).
bool ValidDigest(std::string_view s);

// Three dot-separated parts, each "0" or 1 to 9 digits without a leading zero.
bool ValidVersion(std::string_view s);

// Orders two versions that passed ValidVersion: -1, 0 or 1 by numeric parts.
int CompareVersions(std::string_view left, std::string_view right);

// Same major number, and for major 0 also the same minor number.
bool SameLine(std::string_view a, std::string_view b);

// A candidate may replace the installed release automatically only when it is
// strictly newer and on the same line.
bool UpdateEligible(std::string_view installed, std::string_view candidate);

}  // namespace quinda::maintenance
