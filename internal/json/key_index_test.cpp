#include "internal/json/key_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/json/tokenizer.hpp"

namespace quinda::json {
namespace {

// Every key finds its own first position and a new key none, at each size on
// both sides of the switch to the index and across its rebuilds, and again
// after the index is cleared for another object.
TEST(KeyIndex, FindsEachKeyAtItsFirstPositionAtEverySize) {
  KeyIndex index;
  for (const std::string prefix : {"k", "other-object-"}) {
    index.Clear();
    std::vector<std::string> keys;
    auto key_at = [&keys](std::size_t i) -> std::string_view { return keys[i]; };
    for (std::size_t n = 0; n < 300; ++n) {
      const std::string key = prefix + std::to_string(n);
      ASSERT_EQ(index.Find(key, keys.size(), key_at), KeyIndex::kNone) << key;
      keys.push_back(key);
      index.Added(keys.size() - 1, key_at);
      for (std::size_t at : {std::size_t{0}, n / 2, n}) {
        ASSERT_EQ(index.Find(keys[at], keys.size(), key_at), at) << n;
      }
    }
  }
}

// Keys whose names differ only where the tag does not look, or that share a
// bit of the filter, must still be told apart by the keys themselves; and a
// repeat must be found on either side of the switch to the index.
TEST(KeyIndex, FindsRepeatsWhereTheFilterOrTheTagsCouldMislead) {
  // Three-byte keys, whose tags are all their bytes: `count` of them with
  // the filter bit of "a00" (which is the first).
  const auto one_bit = [](std::size_t count) {
    std::vector<std::string> keys;
    for (char a = 'a'; a <= 'z' && keys.size() < count; ++a) {
      for (int n = 0; n < 100 && keys.size() < count; ++n) {
        std::string key{a, static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
        if (KeyIndex::FilterBit(key) == KeyIndex::FilterBit("a00")) keys.push_back(key);
      }
    }
    return keys;
  };
  const auto distinct = [](std::size_t count) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("key" + std::to_string(i));
    return keys;
  };
  const auto then = [](std::vector<std::string> keys, std::vector<std::string> more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // read in this order; a repeat is not added again
  };
  const std::vector<std::string> shared = one_bit(31);
  ASSERT_EQ(shared.size(), 31u);
  const Case cases[] = {
      // The size and bytes 0, 2 and 3 are the same: one tag.
      {"two keys of one tag", {"aQxb", "aRxb", "aQxb", "aRxb", "aSxb"}},
      {"two keys of one filter bit", {shared[0], shared[1], shared[0], shared[1]}},
      {"31 keys of one filter bit and a repeat of each",
       then(then(shared, {"zzz"}), std::vector<std::string>(shared.rbegin(), shared.rend()))},
      // The long key of NULs has the size 256, whose low byte is 0: the tag of "".
      {"an empty key", {"", "a", "", std::string(256, '\0'), "", std::string(256, '\0')}},
      {"an empty key after others", {"a", "b", "", "", "a"}},
      {"a repeat of position 0 at 31", then(distinct(31), {"key0", "key30", "new"})},
      {"a repeat of position 0 at 32", then(distinct(32), {"key0", "key31", "new"})},
      {"a repeat of position 0 at 33", then(distinct(33), {"key0", "key32", "new"})},
      {"repeats of positions 31, 32 and 33",
       then(distinct(40), {"key31", "key32", "key33", "key0", "key39"})},
      {"a huge object", then(distinct(5000), {"key0", "key2500", "key4999", "", "key2500"})},
  };
  KeyIndex index;  // one for all, cleared between objects as a reader does
  for (const Case& c : cases) {
    index.Clear();
    std::vector<std::string> added;
    std::map<std::string, std::size_t> at;
    auto key_at = [&added](std::size_t i) -> std::string_view { return added[i]; };
    for (const std::string& key : c.keys) {
      const auto first = at.find(key);
      const std::size_t want = first == at.end() ? KeyIndex::kNone : first->second;
      ASSERT_EQ(index.Find(key, added.size(), key_at), want) << c.name << ": " << key;
      if (want != KeyIndex::kNone) continue;
      at.emplace(key, added.size());
      added.push_back(key);
      index.Added(added.size() - 1, key_at);
    }
  }
}

TEST(KeyIndex, TheRefusalNamesTheKeyAtItsOffset) {
  const Error e = DuplicateKeyError("a\"b", 12);
  EXPECT_EQ(e.Message(), R"(duplicate object key "a\"b")");
  ASSERT_NE(e.As<SyntaxError>(), nullptr);
  EXPECT_EQ(e.As<SyntaxError>()->Offset(), 12u);
}

}  // namespace
}  // namespace quinda::json
