/*
 * Checks names, policies and UUIDs without changing or normalizing them. The two checks that
 * return a Status explain the refusal, while the two bool checks leave the message to the caller.
 */
#include "internal/config/names.hpp"

#include <fmt/format.h>

#include "internal/base/uuid.hpp"
#include "internal/config/unicode_tables.hpp"
#include "internal/json/quote.hpp"

namespace quinda::config {

Status ValidateProfileName(std::string_view name) {
  // The size counts bytes, not characters: 40 two-byte letters make 80 bytes and are refused.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") {
    return Fail("profile name must contain 1 to 64 safe characters");
  }
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    uint32_t r = unicode::DecodeRune(name, i, len);
    bool ok = r == '.' || r == '-' || r == '_' ||
              (r != 0xFFFD && (unicode::IsLetter(r) || unicode::IsDecimalDigit(r)));
    if (!ok) {
      return Fail("profile name may contain only letters, numbers, dot, dash, and underscore");
    }
    // DecodeRune reports the bytes it used, so a multi-byte letter is judged once as a whole.
    i += len;
  }
  return {};
}

Status ValidatePolicy(std::string_view policy) {
  if (policy == "admin" || policy == "read-only" || policy == "automation" ||
      policy == "review-write") {
    return {};
  }
  return Fail(fmt::format("invalid profile policy {}", json::Quote(policy)));
}

bool validUUID(std::string_view s) {
  // 32 digits, 4 dashes and 2 braces make 38, which rules out the form without braces.
  return s.size() == 38 && ParseUUID(s).has_value();
}

bool validRepositoryName(std::string_view s) {
  if (s.size() > 511) return false;
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view ws = s.substr(0, slash), repo = s.substr(slash + 1);
  if (repo.find('/') != std::string_view::npos) return false;
  for (std::string_view part : {ws, repo}) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  if (s.find('\\') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    uint32_t r = unicode::DecodeRune(s, i, len);
    // Catches blanks inside a part as well, so "acme/my repo" fails at U+0020.
    if (r <= 0x20 || r == 0x7F || r == 0xFFFD) return false;
    i += len;
  }
  return true;
}

}  // namespace quinda::config
