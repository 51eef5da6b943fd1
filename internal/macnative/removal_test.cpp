#include "internal/macnative/removal.hpp"

#include <gtest/gtest.h>

namespace quinda::macnative {
namespace {

TEST(RemovalRules, ProductProcessNames) {
  struct Case {
    std::string_view name;
    bool product;
  } cases[] = {
      {"quinda", true},        {"quinda-maintenance", true},
      {"quinda-mcp", true},    {"quinda_app_test", true},
      {"quinda-oauth", false}, {"quindax", false},
      {"installer", false},    {"quinda-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(productProcessName(c.name), c.product) << c.name;
}

TEST(RemovalRules, ProcessStartTimes) {
  EXPECT_TRUE(validStartText("Wed Dec 16 00:36:11 2026"));
  EXPECT_TRUE(validStartText("Mon Jan 5 09:00:00 2026"));
  EXPECT_FALSE(validStartText("Mon Jan 05 09:00:00 2026")) << "leading zero";
  EXPECT_FALSE(validStartText("Mon Foo 5 09:00:00 2026"));
  EXPECT_FALSE(validStartText("Mon Jan 5 9:00:00 2026"));
  EXPECT_FALSE(validStartText("Mon Jan 5 09:00:00 26"));
}

TEST(RemovalRules, ReceiptFields) {
  const std::string good =
      "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /\nlocation: /\n";
  EXPECT_TRUE(validRemovalReceipt(good, "1.2.3"));
  EXPECT_FALSE(validRemovalReceipt(good, "1.2.4"));
  EXPECT_TRUE(validRemovalReceipt(
      "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /\n", "1.2.3"));
  EXPECT_FALSE(validRemovalReceipt(good + "location: /opt\n", "1.2.3")) << "a later key wins";
  EXPECT_FALSE(validRemovalReceipt(
      "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /Volumes/x\n", "1.2.3"));
}

TEST(RemovalRules, EntryPaths) {
  for (std::string_view ok :
       {"/usr/local/bin/quinda", "/usr/local/share/quinda", "/usr/local/share/quinda/a/b",
        "/Library/Application Support/Quinda/release.json"}) {
    EXPECT_TRUE(allowedRemovalEntryPath(ok)) << ok;
  }
  for (std::string_view bad :
       {"/Library/Application Support/Quinda", "/usr/local/share/quinda/../x", "/etc/passwd",
        "/usr/local/share/quinda//x", "usr/local/bin/quinda"}) {
    EXPECT_FALSE(allowedRemovalEntryPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace quinda::macnative
