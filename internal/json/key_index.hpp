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
// list is searched directly, by a tag of each key (its size and three of its
// bytes) before the key itself, and a filter of one bit of 64 a tag goes
// before the tags: a key whose bit no earlier key set is new at once, which
// is the usual answer, and only a set bit walks the tags. From kLinear keys
// on, open addressing over the positions keeps a huge object linear.
class KeyIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kLinear = 32;

  // Ready for the next object; keeps its room.
  void Clear() {
    slots_.clear();
    filter_ = 0;
    tagged_ = 0;
    last_at_ = kNone;
    count_ = 0;
  }

  // The position of key among the n keys read so far, or kNone. The usual
  // answer, a short object's new key that the filter knows, is found here;
  // the rest of the search is out of line.
  template <class KeyAt>
  [[gnu::always_inline]] std::size_t Find(std::string_view key, std::size_t n,
                                          const KeyAt& key_at) {
    if (slots_.empty() && n < kLinear && tagged_ == n) {
      const uint32_t tag = Tag(key);
      last_tag_ = tag;
      last_at_ = n;
      if ((filter_ & Bit(tag)) == 0) return kNone;
    }
    return Search(key, n, key_at);
  }

  // Takes in the key at position `at`, the one just added after a Find of
  // it (whose tag it keeps).
  template <class KeyAt>
  [[gnu::always_inline]] void Added(std::size_t at, const KeyAt& key_at) {
    if (slots_.empty() && at == tagged_ && at < kLinear) {  // built on first use from all the keys
      const uint32_t tag = at == last_at_ ? last_tag_ : Tag(key_at(at));
      tags_[tagged_++] = tag;
      filter_ |= Bit(tag);
      return;
    }
    if (!slots_.empty()) Insert(key_at(at), static_cast<uint32_t>(at));
  }

  // The bit of key in the filter, for the tests that pick keys sharing one.
  static uint64_t FilterBit(std::string_view key) { return Bit(Tag(key)); }

 private:
  template <class KeyAt>
  [[gnu::noinline]] std::size_t Search(std::string_view key, std::size_t n, const KeyAt& key_at) {
    if (slots_.empty()) {
      if (n < kLinear) {
        if (tagged_ != n) {  // keys added without Added: no tags to go by
          for (std::size_t i = 0; i < n; ++i) {
            if (key_at(i) == key) return i;
          }
          return kNone;
        }
        const uint32_t tag = Tag(key);
        last_tag_ = tag;
        last_at_ = n;
        if ((filter_ & Bit(tag)) == 0) return kNone;
        for (std::size_t i = 0; i < n; ++i) {
          if (tags_[i] == tag && key_at(i) == key) return i;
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

  static constexpr uint32_t kEmpty = UINT32_MAX;
  [[gnu::always_inline]] static uint32_t Tag(std::string_view s) {
    if (s.empty()) return 0;
    const auto byte = [&s](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
    return (static_cast<uint32_t>(s.size()) & 0xFF) | byte(0) << 8 | byte(s.size() / 2) << 16 |
           byte(s.size() - 1) << 24;
  }
  // The bit of a tag in the filter: the top six bits of its product with an
  // odd constant, which the size and all three bytes reach.
  static uint64_t Bit(uint32_t tag) { return uint64_t{1} << ((tag * 0x9E3779B1u) >> 26); }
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
  uint32_t tags_[kLinear];  // of the first keys while there are no slots
  uint64_t filter_ = 0;     // the bits of those tags
  std::size_t tagged_ = 0;
  // The tag of the key of the last Find that went by tags, and the position
  // that key takes when it is added.
  uint32_t last_tag_ = 0;
  std::size_t last_at_ = kNone;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// The error of a repeated key that the options refuse, at its offset:
// "duplicate object key %q".
Error DuplicateKeyError(std::string_view key, std::size_t offset);

}  // namespace quinda::json
