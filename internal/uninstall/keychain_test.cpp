/*
 * Checks the parsing of the tool's output, the keychain list, the inspection, the removal of items
 * and the bounded capture buffer. A fakeKeychains supplies the runner in place of the real tool,
 * and the keychains are files in a fixture home, so the tests can count items, add lines to the
 * listing or swap a file. Inspection problems are expected as an incomplete result with a reason,
 * removal problems as errCleanupUnfinished.
 */
#include "internal/uninstall/keychain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::uninstall {
namespace {

using testing::fakeKeychains;
using testing::fixtureHome;

Context bg() {
  return Context::Background();
}

TEST(Keychain, PathLines) {
  EXPECT_EQ(detail::keychainPathLine(R"(   "/Users/a/Library/Keychains/login.keychain-db")"),
            "/Users/a/Library/Keychains/login.keychain-db");
  EXPECT_EQ(detail::keychainPathLine(R"("/a \"b\"\\c")"), "/a \"b\"\\c");
  // The later lines are well quoted and absolute but hold a tab, hold the two-byte UTF-8 form of
  // the control character U+0085, or are 4097 bytes long, one over kMaxKeychainPath.
  const std::vector<std::string> bad = {
      "/no/quotes",     "\"relative\"",    "\"\"",
      "\"/tab\there\"", "\"/c1\xc2\x85\"", "\"/" + std::string(4096, 'a') + "\""};
  for (const std::string& line : bad) {
    EXPECT_FALSE(detail::keychainPathLine(line)) << line;
  }
  // The slash and 4095 letters make exactly 4096 bytes, the longest path accepted.
  EXPECT_TRUE(detail::keychainPathLine("\"/" + std::string(4095, 'a') + "\""));
}

TEST(Keychain, TheListIsDistinctSortedAndBounded) {
  fixtureHome home;
  fakeKeychains k;
  std::string b = home.Keychain(k, "b.keychain", 0);
  std::string a = home.Keychain(k, "a.keychain", 0);
  // The default repeats a keychain of the search list, and b was added before a, so the expected
  // {a, b} shows both the removal of duplicates and the sorting.
  k.default_keychain = b;
  auto list = configuredKeychains(bg(), k.Runner());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<std::string>{a, b}));
  // With a and b these make 65 distinct paths, one more than kMaxKeychains. The files need not
  // exist, since an unresolved path still counts.
  for (int i = 0; i < 63; ++i) k.extra.push_back("\"/k/" + std::to_string(i) + "\"");
  EXPECT_FALSE(configuredKeychains(bg(), k.Runner()));
  k.extra = {"\"relative\""};
  EXPECT_FALSE(configuredKeychains(bg(), k.Runner()));
  fakeKeychains empty;
  EXPECT_FALSE(configuredKeychains(bg(), empty.Runner()));
}

TEST(Keychain, InspectionStates) {
  fixtureHome home;
  fakeKeychains k;
  std::string with = home.Keychain(k, "with.keychain", 2);
  std::string without = home.Keychain(k, "without.keychain", 0);
  CredentialResult r = inspectKeychains(bg(), k.Runner());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.reason, "inspected");
  ASSERT_EQ(r.stores.size(), 2u);
  EXPECT_EQ(r.stores[0], (CredentialStore{with, "present", "namespace_present"}));
  EXPECT_EQ(r.stores[1], (CredentialStore{without, "absent", "namespace_absent"}));

  // The list is sorted, so "missing" comes before "with" and "without" and is the first store. The
  // file cannot be opened, which leaves that store unknown and the whole result incomplete.
  k.paths.push_back(home.Path("keychains/missing.keychain"));
  CredentialResult missing = inspectKeychains(bg(), k.Runner());
  EXPECT_FALSE(missing.complete);
  EXPECT_EQ(missing.reason, "keychain_unavailable");
  EXPECT_EQ(missing.stores[0].state, "unknown");

  // A lookup that exits 44 with another message is a failure, never "absent".
  fakeKeychains odd;
  std::string path = home.Keychain(odd, "odd.keychain", 0);
  // Passes the fake's result on with its exit code unchanged and replaces only the error text of
  // the lookup.
  securityRunner wrapped = [&](const Context& c, const std::vector<std::string>& args) {
    toolRun t = odd.Runner()(c, args);
    if (args[0] == "find-generic-password") t.err = "something else";
    return t;
  };
  CredentialResult o = inspectKeychains(bg(), wrapped);
  EXPECT_EQ(o.stores[0], (CredentialStore{path, "unknown", "keychain_unavailable"}));
}

TEST(Keychain, RemovalDeletesEveryItemAndVerifiesTheList) {
  fixtureHome home;
  fakeKeychains k;
  std::string one = home.Keychain(k, "one.keychain", 3);
  std::string two = home.Keychain(k, "two.keychain", 1);
  // The stores are given in the reverse of sorted order, and the removal still has to accept them.
  std::vector<CredentialStore> stores = {{two, "present", ""}, {one, "present", ""}};
  ASSERT_TRUE(removeCredentials(bg(), stores, k.Runner(), 10000));
  EXPECT_EQ(fakeKeychains::Count(one), 0);
  EXPECT_EQ(fakeKeychains::Count(two), 0);
  size_t deletes = std::count_if(k.calls.begin(), k.calls.end(), [](const std::string& c) {
    return c.starts_with("delete-generic-password");
  });
  // Three items in one and one in two, with a successful delete call for each.
  EXPECT_EQ(deletes, 4u);

  fakeKeychains::SetCount(one, 5);
  // Five items against a limit of four deletions: the removal stops with an error and one item is
  // left.
  EXPECT_TRUE(removeCredentials(bg(), stores, k.Runner(), 4).error().Is(errCleanupUnfinished()));
  EXPECT_EQ(fakeKeychains::Count(one), 1);
  // A store list that is not the search list, or a moved keychain, deletes nothing.
  EXPECT_TRUE(
      removeCredentials(bg(), {stores[1]}, k.Runner(), 10000).error().Is(errCleanupUnfinished()));
  EXPECT_EQ(fakeKeychains::Count(one), 1);
  ASSERT_EQ(::unlink(two.c_str()), 0);
  // The path of two now leads to the file of one. configuredKeychains resolves links, so both
  // lines give the same path and the list no longer matches the two stores.
  ASSERT_EQ(::symlink(one.c_str(), two.c_str()), 0);
  EXPECT_TRUE(
      removeCredentials(bg(), stores, k.Runner(), 10000).error().Is(errCleanupUnfinished()));
  EXPECT_EQ(fakeKeychains::Count(one), 1);
  // An empty store list is an error too, although there would be nothing to delete.
  EXPECT_TRUE(removeCredentials(bg(), {}, k.Runner(), 10000).error().Is(errCleanupUnfinished()));
}

TEST(Keychain, TheCaptureBufferKeepsItsBound) {
  metadataBuffer b;
  b.Write(std::string(65000, 'a'));
  EXPECT_FALSE(b.Exceeded());
  // 65000 bytes leave room for 536, so 464 of these 1000 are dropped and the size ends exactly at
  // the cap.
  b.Write(std::string(1000, 'b'));
  EXPECT_TRUE(b.Exceeded());
  EXPECT_EQ(b.Bytes().size(), kToolOutputCap);
}

}  // namespace
}  // namespace quinda::uninstall
