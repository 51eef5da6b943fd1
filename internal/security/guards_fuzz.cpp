// Feeds arbitrary text to the URL splitter and the API path and origin guards,
// checking what an accepted path promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/security/guards.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quinda::security::ParseURL(in);
  (void)quinda::security::ValidateExactOrigin(in);
  (void)quinda::security::BlockedIP(in);
  auto p = quinda::security::ValidateAPIPath(in, true);
  if (p) {
    std::string_view path = p->path;
    if (path.substr(0, 4) != "/2.0" && path.substr(0, 4) != "/1.0") std::abort();
    if (path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos)
      std::abort();
    if (p->decoded_path.find('\\') != std::string::npos) std::abort();
  }
  return 0;
}
