#include "internal/app/shell/guided_setup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quinda::app {
namespace {

TEST(Labels, SetupLabelFoldsWhiteSpaceAndDefusesEscapes) {
  EXPECT_EQ(setupLabel("  a\tb\nc  "), "a b c");
  EXPECT_EQ(setupLabel(""), "");
  EXPECT_EQ(setupLabel("x\x1b[2Jy").find('\x1b'), std::string::npos);
}

TEST(Labels, AuthoringLabelCutsOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(197, 'a') + "..."},
      // "é" is two bytes: 196 + 2 = 198 would split it at 197, so it goes whole.
      {std::string(196, 'a') + "\xC3\xA9" + "tail", std::string(196, 'a') + "..."},
      {std::string(195, 'a') + "\xC3\xA9" + "tail", std::string(195, 'a') + "\xC3\xA9" + "..."},
      // A three-byte character straddling the cut.
      {std::string(195, 'a') + "\xE2\x82\xAC" + "tail", std::string(195, 'a') + "..."},
      {"  spaced\t\tout  ", "spaced out"},
  };
  for (const auto& c : cases) {
    std::string got = authoringLabel(c.in);
    EXPECT_EQ(got, c.want) << c.in.size();
    EXPECT_LE(got.size(), 200u);
  }
}

}  // namespace
}  // namespace quinda::app
