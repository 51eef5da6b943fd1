#include "internal/security/secret_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::security {
namespace {

// A token with the bytes that escapes change: "+", "/", "=" and a quote.
const std::string kSecret = "Tok+en/Se\"cret=42";

SecretMask maskOf(const std::vector<std::string>& values) {
  return SecretMask(SecretForms(values));
}

TEST(SecretMask, EverySpellingOfTheSecretIsReplaced) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as sent", "a " + kSecret + " b", "a [redacted] b"},
      {"twice", kSecret + kSecret, "[redacted][redacted]"},
      {"upper case", "TOK+EN/SE\"CRET=42!", "[redacted]!"},
      {"lower case", "tok+en/se\"cret=42", "[redacted]"},
      {"percent escaped", "?t=Tok%2Ben%2FSe%22cret%3D42&x", "?t=[redacted]&x"},
      {"percent escaped in lower case", "tok%2ben%2fse%22cret%3d42", "[redacted]"},
      {"escaped letters", "%54ok+en/Se\"cret=42", "[redacted]"},
      {"some bytes escaped", "Tok%2Ben/Se\"cret%3D42", "[redacted]"},
      {"JSON text", R"({"m":"Tok+en/Se\"cret=42"})", R"({"m":"[redacted]"})"},
      {"JSON text with \\/", R"("Tok+en\/Se\"cret=42")", R"("[redacted]")"},
      {"JSON inside a JSON string", R"("{\"m\":\"Tok+en/Se\\\"cret=42\"}")",
       R"("{\"m\":\"[redacted]\"}")"},
      {"a part only", "Tok+en/Se", "Tok+en/Se"},
      {"cut by a space", "Tok+en/Se \"cret=42", "Tok+en/Se \"cret=42"},
      {"empty", "", ""},
  };
  const SecretMask mask = maskOf({kSecret});
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutSecrets(c.text, SecretForms({kSecret})), c.want) << c.name;
    std::string inPlace = c.text;
    mask.Mask(inPlace);
    EXPECT_EQ(inPlace, c.want) << c.name;
    EXPECT_EQ(mask.Rewrite(c.text).has_value(), c.want != c.text) << c.name;
  }
}

TEST(SecretMask, ALongerSecretIsRemovedWholeAndAPercentMayBeEitherWay) {
  const SecretMask mask = maskOf({"abcdefgh", "abcdefgh-longer", "50%off-sale"});
  EXPECT_EQ(mask.Rewrite("x abcdefgh-longer y"), "x [redacted] y");
  EXPECT_EQ(mask.Rewrite("50%25off-sale 50%off-sale 50%2525off-sale 50%26off-sale"),
            "[redacted] [redacted] [redacted] 50%26off-sale");
}

TEST(SecretMask, ShortValuesAndNoValues) {
  EXPECT_TRUE(SecretMask().Empty());
  EXPECT_EQ(SecretMask().Rewrite("anything"), std::nullopt);
  EXPECT_TRUE(maskOf({"", ""}).Empty());
  // A value of one byte is found too (the masks of values other than credentials).
  EXPECT_EQ(maskOf({"q"}).Rewrite("Quiet"), "[redacted]uiet");
}

TEST(SecretMask, AValueIsMaskedInPlaceNamesAndNestingIncluded) {
  json::ParseOptions deep;
  deep.max_depth = 100000;
  std::string text =
      R"({"Tok+en/Se\"cret=42":[1,"x TOK+EN/SE\"CRET=42",{"k":"Tok%2Ben%2FSe%22cret%3D42"}],"n":12})";
  auto v = json::Parse(text);
  ASSERT_TRUE(v) << v.error().Message();
  maskOf({kSecret}).Mask(*v);
  EXPECT_EQ(json::Write(*v), R"({"[redacted]":[1,"x [redacted]",{"k":"[redacted]"}],"n":12})");

  // Nesting far deeper than the machine stack would allow for recursion.
  const std::size_t depth = 50000;
  auto nested = json::Parse(
      std::string(depth, '[') + json::Write(json::Value::String(kSecret)) + std::string(depth, ']'),
      deep);
  ASSERT_TRUE(nested) << nested.error().Message();
  maskOf({kSecret}).Mask(*nested);
  const json::Value* at = &*nested;
  while (at->IsArray()) at = &at->Items().front();
  EXPECT_EQ(at->Str(), "[redacted]");
}

TEST(SecretMask, TheWriterMasksWhileWritingAndLeavesTheValueAlone) {
  const SecretMask mask = maskOf({kSecret});
  const json::Value v = json::Value::MakeObject(
      {{"note", json::Value::String("bad " + kSecret)}, {kSecret, json::Value::Int(1)}});
  json::WriteOptions opts;
  opts.filter = &mask;
  EXPECT_EQ(json::Write(v, opts), R"({"note":"bad [redacted]","[redacted]":1})");
  EXPECT_EQ(v.Find("note")->Str(), "bad " + kSecret);
}

TEST(CredentialSecrets, RememberedValuesOfEightBytesOrMoreAreMasked) {
  RememberCredentialSecrets({"short", "remembered-secret-value"});
  std::string text = "short REMEMBERED-SECRET-VALUE";
  MaskCredentialSecrets(text);
  EXPECT_EQ(text, "short [redacted]");
  const std::shared_ptr<const SecretMask> before = CredentialSecretMask();
  RememberCredentialSecrets({"another-secret-value"});
  EXPECT_EQ(before->Rewrite("another-secret-value"), std::nullopt);  // a given mask stays as it was
  EXPECT_EQ(CredentialSecretMask()->Rewrite("another-secret-value remembered-secret-value"),
            "[redacted] [redacted]");
}

}  // namespace
}  // namespace quinda::security
