/*
 * Checks the text form of identifiers, digests and versions, and decides whether one version may
 * replace another. The comparing functions split their input without refusing anything, so
 * versions must have passed ValidVersion first. No state is kept between calls.
 */
#include "internal/maintenance/patterns.hpp"

#include <array>
#include <cstdint>

namespace quinda::maintenance {
namespace {

bool lowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool versionPart(std::string_view p) {
  if (p.empty() || p.size() > 9) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  // Refusing "01" gives each number one spelling, which SameLine needs because it compares parts
  // as text.
  return p.size() == 1 || p[0] != '0';
}

// Splits at the first two dots; parts beyond the third are ignored here
// because callers validate the shape first.
std::array<std::string_view, 3> parts(std::string_view v) {
  std::array<std::string_view, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = v.find('.');
    out[i] = v.substr(0, dot);
    // Parts not reached stay empty and number reads them as 0, so "1.2" would compare equal to
    // "1.2.0".
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

uint64_t number(std::string_view p) {
  uint64_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

bool ValidOperationID(std::string_view s) {
  return lowerHex(s, 32);
}

bool ValidDigest(std::string_view s) {
  return lowerHex(s, 64);
}

bool ValidVersion(std::string_view s) {
  int count = 0;
  while (true) {
    std::size_t dot = s.find('.');
    if (!versionPart(s.substr(0, dot))) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty, and versionPart refuses it on the next round.
    s.remove_prefix(dot + 1);
  }
  return count == 3;
}

int CompareVersions(std::string_view left, std::string_view right) {
  auto l = parts(left);
  auto r = parts(right);
  for (std::size_t i = 0; i < 3; ++i) {
    uint64_t a = number(l[i]);
    uint64_t b = number(r[i]);
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return 0;
}

bool SameLine(std::string_view a, std::string_view b) {
  auto l = parts(a);
  auto r = parts(b);
  if (l[0] != r[0]) return false;
  // 0.4.1 and 0.5.0 are on different lines, while 1.4.1 and 1.5.0 share one.
  if (l[0] == "0") return l[1] == r[1];
  return true;
}

bool UpdateEligible(std::string_view installed, std::string_view candidate) {
  // From 1.9.0, 1.10.0 is eligible because 10 exceeds 9 as a number; 2.0.0 is newer but off the
  // line.
  return CompareVersions(candidate, installed) == 1 && SameLine(installed, candidate);
}

}  // namespace quinda::maintenance
