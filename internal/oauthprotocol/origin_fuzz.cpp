// Feeds arbitrary text to the broker-origin canonicaliser and the callback
// query reader, checking what an accepted value promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/oauthprotocol/origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto origin = quinda::oauthprotocol::CanonicalOrigin(in);
  if (origin) {
    auto again = quinda::oauthprotocol::CanonicalOrigin(*origin);
    if (!again || *again != *origin) std::abort();  // the canonical form is a fixed point
  }
  static const quinda::oauthprotocol::FieldSet allowed = {"code", "state", "error"};
  static const quinda::oauthprotocol::FieldSet required = {"state"};
  auto query = quinda::oauthprotocol::ParseExactQuery(in, allowed, required);
  if (query) {
    if (!query->contains("state")) std::abort();
    for (const auto& [name, value] : *query) {
      if (!allowed.contains(name) || value.empty()) std::abort();
    }
  }
  return 0;
}
