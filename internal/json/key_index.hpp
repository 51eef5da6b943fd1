// Finding a repeated key in an object as its members are read, for the
// readers that refuse or merge repeats (Parse, the reformatting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::json {

// The keys of one open object, by their positions in the reader's own list
// of them: it holds no keys, which key_at(i) gives for position i. A short
// list is searched directly; from kLinear keys on, open addressing over the
// positions keeps a huge object linear.
class KeyIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kLinear = 16;

  // Ready for the next object; keeps its room.
  void Clear() {
    slots_.clear();
    count_ = 0;
  }

  // The position of key among the n keys read so far, or kNone.
  template <class KeyAt>
  std::size_t Find(std::string_view key, std::size_t n, const KeyAt& key_at) {
    if (slots_.empty()) {
      if (n < kLinear) {
        for (std::size_t i = 0; i < n; ++i) {
          if (key_at(i) == key) return i;
        }
        return kNone;
      }
      Rebuild(n, key_at);
    } else if (count_ * 2 >= slots_.size()) {
      Rebuild(n, key_at);
    }
    for (std::size_t i = Hash(key) & mask_;; i = (i + 1) & mask_) {
      const uint32_t at = slots_[i];
      if (at == kEmpty) return kNone;
      if (key_at(at) == key) return at;
    }
  }

  // Takes in the key at position `at`, the one just added after a Find.
  template <class KeyAt>
  void Added(std::size_t at, const KeyAt& key_at) {
    if (slots_.empty()) return;  // built on first use from all the keys
    Insert(key_at(at), static_cast<uint32_t>(at));
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static std::size_t Hash(std::string_view s) { return std::hash<std::string_view>()(s); }
  void Insert(std::string_view key, uint32_t at) {
    std::size_t i = Hash(key) & mask_;
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = at;
    ++count_;
  }
  template <class KeyAt>
  void Rebuild(std::size_t n, const KeyAt& key_at) {
    std::size_t size = 64;
    while (size < n * 4) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    count_ = 0;
    for (std::size_t i = 0; i < n; ++i) Insert(key_at(i), static_cast<uint32_t>(i));
  }

  std::vector<uint32_t> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// The error of a repeated key that the options refuse, at its offset:
// "duplicate object key %q".
Error DuplicateKeyError(std::string_view key, std::size_t offset);

}  // namespace quinda::json
