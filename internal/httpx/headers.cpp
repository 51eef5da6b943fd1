/*
 * Keeps header fields as a flat list of name and value pairs, so order and duplicates survive and
 * each lookup is a linear scan that ignores ASCII case. Set is built from Remove and Add. None of
 * the methods checks what it stores; IsToken is a separate test a caller applies to a name.
 */
#include "internal/httpx/headers.hpp"

#include <algorithm>

#include "internal/base/ascii.hpp"

namespace quinda::httpx {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return ascii::EqualFold(f.first, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  // An index outlives the erase below, while the iterator would not. Nothing before the first
  // match is removed, so the index still marks its place: setting LINK on Link, X-Other, link
  // erases positions 0 and 2 and inserts at 0. Remove has to run before name is moved from.
  std::size_t at = static_cast<std::size_t>(first - fields_.begin());
  Remove(name);
  fields_.emplace(fields_.begin() + static_cast<std::ptrdiff_t>(at), std::move(name),
                  std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii::EqualFold(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return ascii::EqualFold(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii::EqualFold(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (ascii::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace quinda::httpx
