/*
 * Builds folder trees in fixture homes, runs Service::Inspect on them and checks the states,
 * counts and blockers that come back. Blocker lists are often compared whole, so their order is
 * part of what is tested. Tests that need a separate tree make a fixtureHome of their own beside
 * the shared one. Even a fully populated home is expected to carry installation_unverified, so no
 * test here expects a complete record.
 */
#include "internal/uninstall/inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/json/write.hpp"
#include "internal/sys/open.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/service.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::uninstall {
namespace {

using testing::fakeKeychains;
using testing::fixtureHome;
using V = std::vector<std::string>;

// keys_ records the calls it gets, which lets a test show that no keychain was touched.
class InventoryTest : public ::testing::Test {
 protected:
  Inventory inspect(Request r = {}) {
    return Service(home_.ServiceOptions(keys_)).Inspect(ctx_, r);
  }
  // A home in which only the installation blocks: three saved logins, one valid connection, a
  // cache file of 5 bytes and one keychain.
  void populate() {
    const std::string login = R"({"policy":"admin","auth_type":"api-token","username":"u"})";
    home_.Dir("config/quinda");
    home_.Write("config/quinda/config.json",
                R"({"schema_version":"quinda.config.v1","profiles":{"a":)" + login + R"(,"b":)" +
                    login + R"(,"c":)" + login + "}}");
    home_.Dir("config/quinda/mcp");
    home_.Write("config/quinda/mcp/agent.json", testing::kValidConnection);
    home_.Dir("cache/quinda");
    home_.Write("cache/quinda/update-cache.json", "12345");
    home_.Keychain(keys_, "login.keychain", 2);
  }
  fixtureHome home_;
  fakeKeychains keys_;
  Context ctx_ = Context::Background();
};

// Absent folders count as complete, so the roots add no blocker, and a missing configuration file
// means zero logins rather than an unknown number.
TEST_F(InventoryTest, AUserWhoNeverUsedTheProgram) {
  Inventory inv = inspect();
  ASSERT_EQ(inv.roots.size(), 2u);
  EXPECT_EQ(inv.roots[0].state, "absent");
  EXPECT_TRUE(inv.roots[0].complete);
  EXPECT_EQ(inv.roots[1].state, "absent");
  EXPECT_EQ(inv.config.State, "absent");
  EXPECT_EQ(inv.profile_count, 0);
  EXPECT_TRUE(inv.connections.empty());
  // No keychain at all: the default-keychain answer is empty.
  EXPECT_EQ(inv.blockers, (V{"credentials_uninspected", "installation_unverified"}));
  EXPECT_FALSE(inv.complete);
  EXPECT_FALSE(inv.truncated);
  std::string text = json::EncodeText(inv);
  // An empty list has to be written as [] and not as null or left out.
  EXPECT_NE(text.find(R"("connections":[],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("next_action":"quinda uninstall --dry-run")"), std::string::npos);
}

TEST_F(InventoryTest, APopulatedHome) {
  populate();
  Inventory inv = inspect();
  EXPECT_EQ(inv.roots[0].state, "present");
  // The two files are config.json and mcp/agent.json; the mcp folder is walked but not counted.
  EXPECT_EQ(inv.roots[0].files, 2);
  EXPECT_EQ(inv.roots[1].files, 1);
  EXPECT_EQ(inv.roots[1].bytes, 5);
  EXPECT_EQ(inv.config.State, "present");
  EXPECT_EQ(inv.profile_count, 3);
  ASSERT_EQ(inv.connections.size(), 1u);
  EXPECT_EQ(inv.connections[0].State, "present");
  ASSERT_EQ(inv.credentials.stores.size(), 1u);
  EXPECT_EQ(inv.credentials.stores[0].state, "present");
  EXPECT_TRUE(inv.credentials.complete);
  EXPECT_EQ(inv.blockers, V{"installation_unverified"});
}

TEST_F(InventoryTest, ProblemsBecomeStatesAndBlockers) {
  populate();
  home_.Write("config/quinda/mcp/broken.json", "{}");
  // Candidates are picked by name before their type is known, so this folder becomes one. The walk
  // itself accepts it, which is why no config_incomplete is expected.
  home_.Dir("config/quinda/mcp/folder.json");
  home_.Dir("config/quinda/mcp/deeper");
  // One level below mcp, so the walk counts it but it is no candidate and its invalid content goes
  // unnoticed.
  home_.Write("config/quinda/mcp/deeper/ignored.json", "{}");
  home_.Write("elsewhere.json", testing::kValidConnection);
  Request r;
  // agent.json is also found in the folder and must appear only once, in its place among the
  // sorted candidates; the other two follow in the order of the request.
  r.ConnectionFiles = {home_.Path("config/quinda/mcp/agent.json"), home_.Path("elsewhere.json"),
                       home_.Path("missing.json")};
  Inventory inv = inspect(r);
  V states;
  for (const File& f : inv.connections) states.push_back(sys::Base(f.Path) + "=" + f.State);
  EXPECT_EQ(states, (V{"agent.json=present", "broken.json=malformed", "folder.json=unsafe",
                       "elsewhere.json=present", "missing.json=absent"}));
  EXPECT_EQ(inv.connections[2].Reason, "not_regular");
  // Three of the five files are not present, yet the blocker is listed once.
  EXPECT_EQ(inv.blockers, (V{"connections_incomplete", "installation_unverified"}));

  AgentPreview agent = inv.Agent();
  EXPECT_EQ(agent.categories["connections"], "incomplete");
  // The last blocker is added by Agent(), although the full inspection did read the keychain.
  EXPECT_EQ(agent.blockers,
            (V{"connections_incomplete", "installation_unverified", "credentials_uninspected"}));
  std::string text = json::EncodeText(agent);
  EXPECT_EQ(text.find(home_.Home()), std::string::npos) << text;
  EXPECT_EQ(text.find("\"files\""), std::string::npos) << text;
}

TEST_F(InventoryTest, LinksAndLimitsMarkTheRoot) {
  populate();
  // One link makes the whole root unsafe. The connections become incomplete for agents as well,
  // whether or not the walk reached agent.json before the link.
  ASSERT_EQ(::symlink("/etc", home_.Path("config/quinda/link").c_str()), 0);
  Inventory inv = inspect();
  EXPECT_EQ(inv.roots[0].state, "unsafe");
  EXPECT_EQ(inv.blockers[0], "config_incomplete");
  EXPECT_FALSE(inv.truncated);
  EXPECT_EQ(inv.Agent().categories["config"], "unsafe");
  EXPECT_EQ(inv.Agent().categories["connections"], "incomplete");

  fixtureHome deep;
  std::string rel = "cache/quinda";
  deep.Dir(rel);
  // The path grows inside the argument, so each round goes one level deeper; the last folder lies
  // at depth 33, one past kMaxDepth.
  for (int i = 0; i < 33; ++i) deep.Dir(rel += "/d");
  fakeKeychains none;
  Inventory d = Service(deep.ServiceOptions(none)).Inspect(ctx_, {});
  EXPECT_EQ(d.roots[1].state, "truncated");
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.blockers[0], "cache_incomplete");

  fixtureHome many;
  many.Dir("config/quinda");
  many.Dir("config/quinda/mcp");
  // The 129th candidate passes kMaxConnections during the walk itself, so the root is truncated
  // before a connection file is validated.
  for (int i = 0; i < 129; ++i) many.Write("config/quinda/mcp/" + std::to_string(i) + ".json", "");
  Inventory m = Service(many.ServiceOptions(none)).Inspect(ctx_, {});
  EXPECT_EQ(m.roots[0].state, "truncated");
  EXPECT_TRUE(m.truncated);
}

TEST_F(InventoryTest, EntryCountsAndForeignOwnersBoundTheScan) {
  home_.Dir("cache/quinda");
  // Exactly kMaxRootEntries files still pass. The next one fails on the entry count before it is
  // added to files, which therefore stays at 4096.
  for (int i = 0; i < 4096; ++i) home_.Write("cache/quinda/" + std::to_string(i), "");
  EXPECT_EQ(inspect().roots[1].state, "present");
  home_.Write("cache/quinda/one-more", "");
  Inventory many = inspect();
  EXPECT_EQ(many.roots[1].state, "truncated");
  EXPECT_EQ(many.roots[1].files, 4096);
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  fixtureHome foreign;
  foreign.Dir("config/quinda");
  foreign.Write("config/quinda/theirs", "x");
  // Only the file changes hands, and a single entry of another owner is enough to make the root
  // unsafe; no limit is involved, so nothing is truncated.
  ASSERT_EQ(::chown(foreign.Path("config/quinda/theirs").c_str(), 4242, 4242), 0);
  fakeKeychains none;
  Inventory inv = Service(foreign.ServiceOptions(none)).Inspect(ctx_, {});
  EXPECT_EQ(inv.roots[0].state, "unsafe");
  EXPECT_FALSE(inv.truncated);
}

TEST_F(InventoryTest, AConfigurationFolderThatIsNotPrivateIsABlocker) {
  populate();
  // The walk has no objection to 0755, so the root stays present and only the separate permission
  // check blocks. PrepareCleanup must then refuse the same home, as the preview announced.
  ASSERT_EQ(::chmod(home_.Config().c_str(), 0755), 0);
  Inventory inv = inspect();
  EXPECT_EQ(inv.roots[0].state, "present");
  EXPECT_EQ(inv.blockers, (V{"config_permissions", "installation_unverified"}));
  EXPECT_TRUE(Service(home_.ServiceOptions(keys_))
                  .PrepareCleanup(ctx_, {})
                  .error()
                  .Is(errCleanupUnverified()));
}

TEST_F(InventoryTest, ConfigurationDocumentStates) {
  home_.Dir("config/quinda");
  // Well-formed JSON with a schema version that is not accepted. The count stays unset and is
  // written as null, which differs from 0.
  home_.Write("config/quinda/config.json", R"({"schema_version":"quinda.config.v9"})");
  Inventory bad = inspect();
  EXPECT_EQ(bad.config.State, "malformed");
  EXPECT_EQ(bad.config.Reason, "invalid_config");
  EXPECT_FALSE(bad.profile_count.has_value());
  EXPECT_NE(json::EncodeText(bad).find(R"("profile_count":null)"), std::string::npos);
  EXPECT_EQ(bad.blockers[0], "profiles_unknown");
  // One byte more than kMaxConfigBytes, so the size is reported and not the blank content.
  home_.Write("config/quinda/config.json", std::string(1048577, ' '));
  Inventory big = inspect();
  EXPECT_EQ(big.config.Reason, "file_limit");
  EXPECT_TRUE(big.truncated);
}

TEST_F(InventoryTest, AnAgentRequestAndAnEndedContextInspectNoKeychain) {
  populate();
  Request agent;
  agent.Agent = true;
  Inventory inv = inspect(agent);
  EXPECT_EQ(inv.credentials.reason, "uninspected");
  EXPECT_TRUE(keys_.calls.empty());
  // A context that ended before the start still gives a record: both the root and the file have a
  // state, and the inspectors are not called.
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  Inventory c = Service(home_.ServiceOptions(keys_)).Inspect(ended, {});
  EXPECT_EQ(c.roots[0].state, "unknown");
  EXPECT_EQ(c.config.Reason, "canceled");
  EXPECT_EQ(c.installation.reason, "uninspected");
  EXPECT_TRUE(keys_.calls.empty());
}

}  // namespace
}  // namespace quinda::uninstall
