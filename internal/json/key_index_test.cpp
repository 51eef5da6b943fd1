#include "internal/json/key_index.hpp"

#include <gtest/gtest.h>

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

TEST(KeyIndex, TheRefusalNamesTheKeyAtItsOffset) {
  const Error e = DuplicateKeyError("a\"b", 12);
  EXPECT_EQ(e.Message(), R"(duplicate object key "a\"b")");
  ASSERT_NE(e.As<SyntaxError>(), nullptr);
  EXPECT_EQ(e.As<SyntaxError>()->Offset(), 12u);
}

}  // namespace
}  // namespace quinda::json
