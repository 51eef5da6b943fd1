/*
 * Runs accepted and rejected spellings through the parser, comparing the whole optional so that a
 * refusal is checked as strictly as a canonical result.
 */
#include "internal/base/uuid.hpp"

#include <gtest/gtest.h>

namespace quinda {
namespace {

TEST(ParseUUID, EverySpellingHasOneCanonicalForm) {
  // The rejected inputs each break one rule: a bad digit, an unpaired or doubled brace, other
  // brackets, a digit where index 8 needs a hyphen, or a wrong length. The trailing space keeps
  // the length at 36, so only the digit check catches it.
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"{aaaaaaaa-1111-2222-3333-444444444444}", "{aaaaaaaa-1111-2222-3333-444444444444}"},
      {"AAAAAAAA-1111-2222-3333-444444444444", "{aaaaaaaa-1111-2222-3333-444444444444}"},
      {"{0A1B2C3D-0000-4000-8000-00000000ABCD}", "{0a1b2c3d-0000-4000-8000-00000000abcd}"},
      {"{aaaaaaaa-1111-2222-3333-44444444444g}", std::nullopt},
      {"{aaaaaaaa-1111-2222-3333-444444444444", std::nullopt},
      {"aaaaaaaa-1111-2222-3333-444444444444}", std::nullopt},
      {"[aaaaaaaa-1111-2222-3333-444444444444]", std::nullopt},
      {"aaaaaaaa11111-2222-3333-444444444444", std::nullopt},
      {"aaaaaaaa-1111-2222-3333-4444444444444", std::nullopt},
      {"{{aaaaaaaa-1111-2222-3333-444444444444}}", std::nullopt},
      {"aaaaaaaa-1111-2222-3333-44444444444 ", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseUUID(c.in), c.want);
  }
}

}  // namespace
}  // namespace quinda
