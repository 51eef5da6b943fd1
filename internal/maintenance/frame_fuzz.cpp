// Feeds arbitrary bytes to every decoder of the helper's frames, and checks
// that whatever decodes also re-encodes to a frame that decodes to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/maintenance/request.hpp"

using namespace quinda::maintenance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  BufferReader in(bytes);
  auto first = ReadFrame(in);
  if (first) {
    if (first->size() > 4 + kMaxFramePayload) std::abort();
    (void)ReadFrame(in);
  }

  if (auto r = DecodeRequest(bytes)) {
    auto again = EncodeRequest(*r);
    if (!again) std::abort();
    auto back = DecodeRequest(*again);
    if (!back || !(*back == *r)) std::abort();
  }
  if (auto r = DecodeRemovalRequest(bytes)) {
    auto again = EncodeRemovalRequest(*r);
    if (!again) std::abort();
    auto back = DecodeRemovalRequest(*again);
    if (!back || !(*back == *r)) std::abort();
  }
  if (auto s = DecodeRemovalStatus(bytes)) {
    if (!EncodeRemovalStatus(*s)) std::abort();
  }
  if (bytes.size() > 4) {
    (void)DecodeRemovalControl(bytes, "0123456789abcdef0123456789abcdef");
  }
  return 0;
}
