/*
 * Feeds short YAML texts to yamlToJSON and compares the JSON text, or the error, with what is
 * expected. Successes are compared byte for byte, so key order and number form count too. Failures
 * fall in two groups: YAML without a JSON form gives a plain error, while passing a bound gives a
 * request_body_too_large record.
 */
#include "internal/app/api/yaml.hpp"

#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// Integers change base on the way (0x1f is 31, 0o17 is 15), while 18446744073709551616, which is
// 2^64 and one more than an unsigned 64-bit integer holds, must keep its digits. In the nested
// case b is written before a, and the output has a first.
TEST(YAMLToJSON, ScalarsFollowTheCoreSchema) {
  struct Case {
    std::string yaml, json;
  } cases[] = {
      {"a: 1\nb: -7\nc: 0x1f\nd: 0o17\ne: 1.5\nf: 1e3\ng: .5",
       R"({"a":1,"b":-7,"c":31,"d":15,"e":1.5,"f":1000,"g":0.5})"},
      {"[true, False, null, ~, '', \"1\", yes, 12abc]",
       R"([true,false,null,null,"","1","yes","12abc"])"},
      {"k: !!str 12", R"({"k":"12"})"},
      {"text: |\n  line one\n  line two\n", R"({"text":"line one\nline two\n"})"},
      {"nested: {b: [1, {c: d}], a: []}", R"({"nested":{"a":[],"b":[1,{"c":"d"}]}})"},
      {"big: 18446744073709551616", R"({"big":18446744073709551616})"},
      {"", "null"},
      {"only: first\n---\nsecond: doc\n", R"({"only":"first"})"},
      {"esc: \"quote\\\" and <tag>\"", R"({"esc":"quote\" and <tag>"})"},
  };
  for (const auto& c : cases) {
    auto got = yamlToJSON(c.yaml);
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().Message();
    EXPECT_EQ(*got, c.json) << c.yaml;
  }
}

TEST(YAMLToJSON, AliasesRepeatTheirNode) {
  // The space in "*k :" is needed, since a colon may belong to an alias name. The alias used as a
  // key resolves to the text "name".
  auto got = yamlToJSON("base: &b {x: 1}\ncopy: *b\nkey: &k name\n*k : 2\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"base":{"x":1},"copy":{"x":1},"key":"name","name":2})");
}

TEST(YAMLToJSON, ValuesWithoutJSONFormAreRefused) {
  for (const char* doc :
       {"1: one", "[a]: b", "a: .inf", "a: .NaN", "a: 1\na: 2", "a: [", "a: !!int x"}) {
    auto got = yamlToJSON(doc);
    ASSERT_FALSE(got) << doc;
    EXPECT_EQ(clierr::Find(got.error()), nullptr) << doc;  // a plain error, passed on
  }
}

// A few hundred bytes whose aliases would expand to 10^9 nodes.
std::string laughs() {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    doc += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
           prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
           prev + "]\n";
  }
  return doc;
}

// With a sequence counted as one node, a costs 11, b 111, and so on up to 1111111 for f; g would
// cost 11111111, so the bound of 4194304 is passed inside g.
TEST(YAMLToJSON, AliasExpansionIsBoundedByNodes) {
  auto got = yamlToJSON(laughs());
  EXPECT_EQ(testing::FailureOf(Status(Fail(got.error()))),
            (testing::Failure{"request_body_too_large", "decoded YAML exceeds 4194304 nodes", 2}));
}

TEST(YAMLToJSON, OutputIsBoundedByBytes) {
  yamlLimits small{64, 1 << 22};
  auto got = yamlToJSON("a: &a " + std::string(40, 'z') + "\nb: *a\n", small);
  EXPECT_EQ(testing::FailureOf(Status(Fail(got.error()))),
            (testing::Failure{"request_body_too_large", "decoded YAML exceeds 32 MiB", 2}));
  // One entry takes 6 bytes before the 40 letters and 2 after them, 48 in all; the aliased second
  // entry above brings that text to 95, past 64.
  auto fits = yamlToJSON("a: " + std::string(40, 'z'), small);
  EXPECT_TRUE(fits);
  EXPECT_EQ(fits->size(), 48u);
}

TEST(YAMLToJSON, DeepNestingIsAnErrorNotACrash) {
  auto got = yamlToJSON(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(got);
  // The parser's own depth limit, reported as a YAML error.
  EXPECT_EQ(got.error().Message(), "yaml: yaml-cpp: error at line 1, column 1: bad file");
  // Nesting under that limit decodes.
  EXPECT_EQ(yamlToJSON(std::string(100, '[') + std::string(100, ']')).value(),
            std::string(100, '[') + std::string(100, ']'));
}

}  // namespace
}  // namespace quinda::app
