/*
 * Maps case, trims and splits byte by byte, without the locale-dependent C functions. Trim and
 * Split return views into the caller's text, which must outlive them; Lower and Upper return new
 * strings.
 */
#include "internal/base/ascii.hpp"

namespace quinda::ascii {
namespace {

char lowerByte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperByte(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool IsSpace(char c) {
  return kSpace.find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  return Trim(s, kSpace);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerByte(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperByte(c);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    // Without a further separator, substr has already taken the whole rest, even an empty one, so
    // "a/" gives "a" and "".
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

}  // namespace quinda::ascii
