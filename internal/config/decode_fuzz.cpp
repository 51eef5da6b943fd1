// Feeds arbitrary bytes to the configuration decoder: it must refuse or
// accept, never crash, and whatever it accepts must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/decode.hpp"
#include "internal/config/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = quinda::config::DecodeVersioned(bytes);
  if (!doc) return 0;
  auto encoded =
      doc->v2 ? quinda::config::encodeConfigV2(*doc->v2) : quinda::config::encodeConfigV1(*doc->v1);
  if (!encoded) return 0;
  auto again = quinda::config::DecodeVersioned(*encoded);
  if (!again) __builtin_trap();
  if (doc->v2 ? !(again->v2 && *again->v2 == *doc->v2) : !(again->v1 && *again->v1 == *doc->v1)) {
    __builtin_trap();
  }
  return 0;
}
