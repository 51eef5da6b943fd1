/*
 * Checks text for valid UTF-8 and collapses its white space, walking it by the lengths the
 * header's inline helpers return.
 */
#include "internal/json/utf8.hpp"

#include <cstring>

namespace quinda::json::utf8 {

bool Valid(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case for JSON text.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Tests each byte's top bit, so byte order does not matter.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = SpaceAt(s, i)) {
      // A blank waits for the next word, so none leads or trails.
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    // A continuation byte reached next begins no sequence, so SpaceAt gives 0.
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace quinda::json::utf8
