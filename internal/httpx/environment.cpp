/*
 * Builds the lookups through which proxy settings are read, one over the live process environment
 * and one over a captured map.
 */
#include "internal/httpx/environment.hpp"

#include <cstdlib>

namespace quinda::httpx {

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Environment FixedEnvironment(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quinda::httpx
