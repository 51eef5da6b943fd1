// Multi-valued HTTP header fields in the order they were given or received.
//
// Names compare without regard to ASCII letter case; values are kept exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quinda::httpx {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier fields of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field (placed where the first one was).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of the name, if any.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  std::size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// True when the text is an HTTP token (RFC 9110 tchar), the form of methods and field names.
bool IsToken(std::string_view s);

}  // namespace quinda::httpx
