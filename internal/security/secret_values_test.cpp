#include "internal/security/secret_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/json/reformat.hpp"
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

// A long text is searched many places at a time: a spelling is found at
// every place of it, and one cut short at none, by a mask of few secrets and
// by one of secrets that start with so many bytes that it searches byte by
// byte, among bytes that start a spelling and go no further.
TEST(SecretMask, ASpellingIsFoundAtEveryPlaceOfALongText) {
  const std::string filler = "Tok+en/Se t%2 %5x \\/ aLpHa tOk ";
  std::vector<std::string> many = {kSecret};
  for (const char* start : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"}) {
    many.push_back(std::string(start) + "-secret-value");
  }
  for (const std::vector<std::string>& values : {std::vector<std::string>{kSecret}, many}) {
    const SecretMask mask = maskOf(values);
    for (const std::string& spelling :
         {kSecret, std::string("TOK+EN/SE\"CRET=42"), std::string("Tok%2Ben%2FSe%22cret%3D42"),
          std::string("Tok+en\\/Se\"cret=42")}) {
      for (std::size_t at = 0; at <= 40; ++at) {
        for (std::size_t after : {0, 1, 15, 16, 17, 40}) {
          const std::string before = (filler + filler).substr(0, at);
          const std::string tail = (filler + filler).substr(3, after);
          SCOPED_TRACE(spelling + " at " + std::to_string(at) + ", " + std::to_string(after) +
                       " after, " + std::to_string(values.size()) + " secrets");
          EXPECT_EQ(mask.Rewrite(before + spelling + tail), before + "[redacted]" + tail);
          EXPECT_EQ(mask.Rewrite(before + spelling.substr(0, spelling.size() - 1) + tail),
                    std::nullopt);
        }
      }
    }
  }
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

TEST(SecretMask, ANumberThatSpellsASecretBecomesAString) {
  const SecretMask mask = maskOf({"4455667788"});
  auto v = json::Parse(R"({"id":4455667788,"ids":[1,44556677880,-4455667788.5],"n":445566778})");
  ASSERT_TRUE(v);
  json::Value masked = *v;
  mask.Mask(masked);
  EXPECT_EQ(json::Write(masked),
            R"({"id":"[redacted]","ids":[1,"[redacted]0","-[redacted].5"],"n":445566778})");
  // The writer's filter does the same while it writes.
  json::WriteOptions opts;
  opts.filter = &mask;
  EXPECT_EQ(json::Write(*v, opts), json::Write(masked));
  std::string reformatted;
  ASSERT_TRUE(json::ReformatPieces(json::Write(*v), {}, opts, 0, 1 << 20, [&](std::string_view p) {
    reformatted += p;
    return true;
  }));
  EXPECT_EQ(reformatted, json::Write(masked));
}

// Windows cut from a text, each masked as the whole shows it: joined, they
// hold no part of the secret wherever the cuts fall, and a cut moved out of a
// spelling never lands inside one.
TEST(SecretMask, WindowsAndCutsNeverHoldPartOfASecret) {
  const std::string secret = "ATATT3xFf0G9F0abcdEF912AB34CD";
  const SecretMask mask = maskOf({secret});
  EXPECT_EQ(mask.Reach(), 3 * secret.size());
  for (const std::string& spelling : {secret, std::string("ATATT3xFf0G9F0abcd%45F912AB34CD")}) {
    const std::string text = "log: " + spelling + " done\n";
    const std::size_t at = text.find("ATATT");
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(spelling + " cut at " + std::to_string(cut));
      const std::string first = mask.MaskWindow(text, 0, cut);
      const std::string second = mask.MaskWindow(text, cut, text.size());
      for (const std::string& window : {first, second}) {
        // Every piece of three bytes or more of the secret is gone.
        for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
          EXPECT_EQ(window.find(secret.substr(i, 3)), std::string::npos) << window;
        }
      }
      const bool inside = cut > at && cut < at + spelling.size();
      EXPECT_EQ(first + second, inside ? "log: [redacted][redacted] done\n"
                                       : "log: [redacted] done\n");
      const std::size_t safe = mask.CutOutside(text, cut);
      EXPECT_EQ(safe, inside ? at : cut);
    }
  }
  // A text that grows is cut before a tail that may start the secret.
  const std::vector<std::pair<std::string, std::size_t>> tails = {
      {"log: ATATT3", 5},        {"log: atatt3xff0g9f0abcdef912ab3", 5},
      {"log: %4", 5},            {"log: AT%4", 5},
      {"log: done", 9},          {"log: " + secret, 5 + secret.size()},
      {"log: ATATX", 10},        {"a", 0},
  };
  for (const auto& [text, want] : tails) EXPECT_EQ(mask.Unsettled(text), want) << text;
  // Without forms a window is the bytes as they are.
  EXPECT_EQ(SecretMask().MaskWindow("abcdef", 2, 4), "cd");
  EXPECT_EQ(SecretMask().CutOutside("abcdef", 9), 6u);
  EXPECT_EQ(SecretMask().Reach(), 0u);
  EXPECT_EQ(SecretMask().Unsettled("abc"), 3u);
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
