// Feeds arbitrary bytes to the feed and cache decoders, and checks that what
// decodes also survives the program's own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/json/write.hpp"
#include "internal/updatecheck/feed.hpp"
#include "internal/updatecheck/records.hpp"

using namespace quinda::updatecheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto feed = DecodeFeed(bytes)) {
    auto again = DecodeFeed(quinda::json::Write(FeedJSON(*feed)));
    if (!again || !(*again == *feed)) std::abort();
  }
  if (auto cache = DecodeCache(bytes)) {
    auto again = DecodeCache(EncodeCache(*cache));
    if (!again || !(*again == *cache)) std::abort();
  }
  (void)DecodeSettings(bytes);
  return 0;
}
