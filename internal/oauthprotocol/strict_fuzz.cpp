// Strict decoding into a small record and into a generic value; canonical
// JSON must be a fixed point wherever it succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/bind.hpp"
#include "internal/oauthprotocol/canonical.hpp"
#include "internal/oauthprotocol/strict.hpp"

using namespace quinda;

namespace {

struct Item {
  std::string id;
  int32_t n = 0;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("id", &Item::id), json::Field("n", &Item::n, json::kOmitEmpty));
  }
};

struct Small {
  std::string name;
  bool on = false;
  uint16_t port = 0;
  std::optional<int64_t> when;
  std::vector<Item> items;
  std::map<std::string, std::string> labels;
  json::Value extra;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &Small::name), json::Field("on", &Small::on),
                        json::Field("port", &Small::port), json::Field("when", &Small::when),
                        json::Field("items", &Small::items), json::Field("labels", &Small::labels),
                        json::Field("extra", &Small::extra));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Small rec;
  if (oauthprotocol::StrictDecode(text, rec)) {
    // What we write of a decoded record decodes again to the same bytes.
    std::string once = json::EncodeText(rec);
    Small back;
    if (!oauthprotocol::StrictDecode(once, back) && once.size() <= oauthprotocol::kMaxJSONBytes) {
      std::abort();
    }
    if (json::EncodeText(back) != once && once.size() <= oauthprotocol::kMaxJSONBytes) std::abort();
  }
  json::Value v;
  bool strict_ok = static_cast<bool>(oauthprotocol::StrictDecode(text, v));
  auto canon = oauthprotocol::Canonicalize(text);
  if (canon) {
    auto again = oauthprotocol::Canonicalize(*canon);
    if (!again || *again != *canon) std::abort();
  } else if (strict_ok && !canon.error().Is(oauthprotocol::ErrMalformedJSON())) {
    // Only number rules may refuse what the strict decoder took.
    if (canon.error().Message().rfind("JCS protocol", 0) != 0) std::abort();
  }
  return 0;
}
