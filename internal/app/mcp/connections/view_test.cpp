/*
 * Feeds JSON text of saved connections through decoding and checks three results: the view with
 * its notes, the printed text, and the rewritten file a change of actions gives. The body builders
 * produce the input, decoded turns it into a connection, and that goes either to viewOf with a
 * configuration built in memory or straight to candidateConnection. Both bodies name the login
 * "work", which is also the name loginWith stores its profile under, so a status changes only
 * through what a case does to that login. Long expected strings are compared literally, so wording
 * and member order are part of what is checked.
 */
#include "internal/app/mcp/connections/view.hpp"

#include <gtest/gtest.h>

#include "internal/config/testing.hpp"
#include "internal/json/write.hpp"
#include "tests/support/error_record.hpp"
#include "tests/support/runtime.hpp"

namespace quinda::app {
namespace {

using testsupport::FailureOf;

// tools is spliced in as raw JSON, so it must be a whole array. extra lands just before the
// closing brace and must therefore begin with a comma when it is not empty.
std::string viewV2Body(const std::string& tools, const std::string& extra = "") {
  return std::string(R"({"schema_version":"quinda.mcp-config.v2","profile":"work",)") +
         R"("access_mode":"accessible","identity":{"auth_type":"api-token","account_uuid":")" +
         config::testing::kAccountUUID + R"("},"enabled_tools":)" + tools + extra + "}";
}

// The version 1 body names a repository and its UUID but has no identity object, which is why
// views of it carry the legacy note. tools and extra follow the same splicing rules as in
// viewV2Body.
std::string viewV1Body(const std::string& tools, const std::string& extra = "") {
  return std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
         R"("repository":"acme/widgets","repository_uuid":")" + config::testing::kRepoUUID +
         R"(","enabled_tools":)" + tools + extra + "}";
}

// Every test's connection comes through here, so a body the decoder refuses is reported with the
// decoder's own message. The path given is the one the record and text tests later expect as the
// connection file.
savedConnection decoded(const std::string& body) {
  auto c = decodeSavedConnection("/c/work.json", std::string("work"), body);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return *c;
}

// change runs after the policy is set, so it sees the finished profile and may alter any part of
// it. It is a plain function pointer, so a lambda passed here can't capture anything.
config::RuntimeConfig loginWith(const std::string& policy,
                                void (*change)(config::ProfileV2&) = nullptr) {
  config::ProfileV2 p = config::testing::APITokenProfile();
  p.Policy = policy;
  if (change) change(p);
  return testsupport::V2Config({{"work", p}}, "work");
}

// err takes the place of a failed configuration load, and the default Error means the load went
// well. The account labels are left empty; the full text test accordingly expects "no recorded
// name".
connectionViewResult viewOf(const savedConnection& c, const config::RuntimeConfig& rc,
                            Error err = Error()) {
  return viewConnection(c, rc, err, config::AccountLabels{});
}

// Each row pairs a file version with a login configuration and names the one status expected. The
// number of notes and the presence of effective actions are derived from that status, so a new row
// needs no further expectations.
TEST(ConnectionView, StatusFollowsTheSavedLogin) {
  struct Case {
    const char* name;
    bool v2;
    config::RuntimeConfig rc;
    bool loadError;
    std::string status;
  };
  // The second row has both an empty configuration and a load error and expects "unavailable", not
  // "missing": a configuration that couldn't be read doesn't prove that the login is gone. The two
  // V1Config rows use the same login and differ only in file version, giving "unavailable" for a
  // version 2 file and "current" for a version 1 file.
  const Case cases[] = {
      {"current v2", true, loginWith("review-write"), false, "current"},
      {"load error beats missing", true, config::RuntimeConfig{}, true, "unavailable"},
      {"no configuration", true, testsupport::V2Config({}), false, "missing"},
      {"v2 file, v1-only login", true,
       testsupport::V1Config(
           {{"work", config::legacyProfileView(config::testing::APITokenProfile())}}),
       false, "unavailable"},
      {"identity changed", true,
       loginWith(
           "admin",
           [](config::ProfileV2& p) { p.AccountUUID = "{00000000-0000-0000-0000-00000000abcd}"; }),
       false, "identity_changed"},
      {"pending change", true,
       loginWith("admin", [](config::ProfileV2& p) { p.PendingCredentialGeneration = 2; }), false,
       "unavailable"},
      {"v1 file, quarantined login", false,
       loginWith("admin", [](config::ProfileV2& p) { p.State = "quarantined"; }), false,
       "unavailable"},
      {"v1 file, v1 login", false,
       testsupport::V1Config(
           {{"work", config::legacyProfileView(config::testing::APITokenProfile())}}),
       false, "current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    savedConnection conn =
        decoded(c.v2 ? viewV2Body(R"(["pr_task_edit","pr_merge"])")
                     : viewV1Body(R"(["pr_task_edit"])", R"(,"write_scope":"repository")"));
    auto r = viewOf(conn, c.rc, c.loadError ? Error::Msg("broken") : Error());
    EXPECT_EQ(r.view.profile_status, c.status);
    // Effective actions are absent, not empty, when the login isn't current. An empty list has its
    // own meaning, a current login that allows no writes.
    EXPECT_EQ(r.view.effective_actions.has_value(), c.status == "current");
    // A version 1 file brings one note of its own, and a status other than "current" adds one
    // more. The quarantined version 1 row thus expects 1 + 1 = 2 notes, and the current version 2
    // row 0 + 0 = 0.
    const size_t legacyNotes = c.v2 ? 0 : 1;
    EXPECT_EQ(r.notes.size(), legacyNotes + (c.status == "current" ? 0 : 1));
  }
}

// The same two configured actions are viewed under two policies. "review-write" leaves only
// pr_task_edit and drops pr_merge; "read-only" leaves a list that is present but empty, which the
// text must show as "Read only" and not as "unavailable".
TEST(ConnectionView, EffectiveActionsFollowThePolicy) {
  savedConnection conn = decoded(viewV2Body(R"(["pr_task_edit","pr_merge"])"));
  auto review = viewOf(conn, loginWith("review-write"));
  EXPECT_EQ(review.view.effective_actions, std::vector<std::string>{"pr_task_edit"});
  auto readOnly = viewOf(conn, loginWith("read-only"));
  EXPECT_EQ(readOnly.view.effective_actions, std::vector<std::string>{});
  EXPECT_NE(connectionViewText(readOnly.view)
                .find("Actions allowed by this login: Read only (no write actions)\n"),
            std::string::npos);
}

TEST(ConnectionView, RecordAndTextOfAnAccessibleConnection) {
  savedConnection conn = decoded(viewV2Body(
      R"(["pr_comment_create"])",
      R"(,"secret_grants":[{"repository_uuid":"{11111111-2222-3333-4444-555555555555}","name":"TOKEN","source":"credential_vault","reference":"ci:deploy"}])"));
  auto r = viewOf(conn, loginWith("automation"));
  EXPECT_TRUE(r.notes.empty());
  const std::string json = json::Write(r.view.ToJSON());
  // The fragments are searched as unbroken runs of bytes, so a member added, moved or renamed
  // inside one fails the test, while members outside them go unnoticed.
  EXPECT_NE(
      json.find(
          R"("schema_version":"quinda.mcp-connection.v1","name":"work","config_file":"/c/work.json","config_schema":"quinda.mcp-config.v2")"),
      std::string::npos)
      << json;
  // An accessible connection is bound to no single repository, so both repository members are
  // written as null instead of being left out. The fragment stops inside the first secret
  // reference; its remaining fields are covered by the text below.
  EXPECT_NE(
      json.find(
          R"("access_mode":"accessible","repository":null,"repository_uuid":null,"configured_actions":["pr_comment_create"],"effective_actions":["pr_comment_create"],"profile_status":"current","credential_checked":false,"restrictions":{"write_scope":null,"merge_grants":[],"pipeline_run_grants":[],"secret_references":[{"repository_uuid")"),
      std::string::npos)
      << json;
  const std::string account = config::testing::kAccountUUID;
  EXPECT_EQ(connectionViewText(r.view),
            "Connection file: /c/work.json\n"
            "Saved login: work\n"
            "Recorded account: " +
                account +
                "; no recorded name.\n"
                "Login status: current\n"
                "Repository access: Repositories this login can access\n"
                "Configured actions: write comments\n"
                "Actions allowed by this login: write comments\n"
                "Secret reference: TOKEN ({11111111-2222-3333-4444-555555555555}) from credential "
                "vault: ci:deploy\n"
                "Credentials and remote access have not been checked. The allowed actions above "
                "reflect saved login permissions only.\n"
                "All connections include the standard read tools.\n"
                "Use quinda mcp edit to change actions; use quinda mcp setup with a new name to "
                "change accounts or repository access.");
}

// An empty version 2 configuration holds no login "work", so the status is "missing" and both
// notes appear, the legacy one first. The grants come from the file alone and are still printed
// although the login is gone.
TEST(ConnectionView, LegacyFileCarriesItsNoteAndGrants) {
  savedConnection conn = decoded(viewV1Body(
      R"(["pr_merge","pipeline_run"])",
      R"(,"merge_grants":[{"pull_request_id":7,"expected_source_head":"aaa","expected_destination_head":"bbb"}],"pipeline_run_grants":[{"target_type":"branch","ref":"main"}])"));
  auto r = viewOf(conn, testsupport::V2Config({}));
  // An assertion that ends the test, since the next checks index both notes.
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0],
            "This legacy connection binds a login name and repository, but does not freeze an "
            "account identity.");
  EXPECT_EQ(r.notes[1],
            "This connection's saved login is missing. Run quinda auth doctor --profile work; "
            "create a separately named connection with mcp setup to change accounts or "
            "repository access.");
  const std::string text = connectionViewText(r.view);
  EXPECT_NE(text.find("Recorded account: Unavailable (no saved account UUID).\n"),
            std::string::npos);
  EXPECT_NE(text.find("Login status: missing\n"), std::string::npos);
  EXPECT_NE(text.find("Actions allowed by this login: unavailable\n"), std::string::npos);
  EXPECT_NE(
      text.find("Merge allowed only for PR 7 with source commit aaa and destination commit bbb.\n"),
      std::string::npos);
  // The grant names no custom pipeline, so the line is expected to end right after the colon and
  // its space.
  EXPECT_NE(text.find("Pipeline run allowed for branch main; custom pipeline: \n"),
            std::string::npos);
}

// Choosing no actions is valid and writes an empty array. The input body starts with
// schema_version, while the output has its top-level members sorted by name, and the identity
// comes through unchanged.
TEST(ConnectionCandidate, RewritesOnlyTheActionsInByteOrder) {
  savedConnection conn = decoded(viewV2Body(R"(["pr_task_edit"])"));
  auto next = candidateConnection(conn, {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(next->v2);
  EXPECT_EQ(next->v2->enabled_tools, std::vector<std::string>{});
  EXPECT_EQ(next->v2->identity, conn.v2->identity);
  // A find result of 0 means the body begins with this text, not merely that it contains it.
  EXPECT_EQ(next->body.find("{\n  \"access_mode\": \"accessible\",\n  \"enabled_tools\": [],\n"),
            0u)
      << next->body;
  EXPECT_EQ(next->body.back(), '\n');
  // Members inside the file's own keep the order they were written in.
  EXPECT_EQ(next->body,
            std::string("{\n  \"access_mode\": \"accessible\",\n  \"enabled_tools\": [],\n") +
                "  \"identity\": {\n    \"auth_type\": \"api-token\",\n" +
                "    \"account_uuid\": \"" + config::testing::kAccountUUID + "\"\n  },\n" +
                "  \"profile\": \"work\",\n  \"schema_version\": \"quinda.mcp-config.v2\"\n}\n");

  auto unknown = candidateConnection(conn, {"repository_delete"});
  EXPECT_FALSE(unknown);
}

// The cap is approached from measured output: a small connection is rewritten first, and the bytes
// it leaves free are then filled exactly. If its rewritten body took 400 bytes of a cap of 1000,
// room would be 600; 600 more bytes must pass and 601 must fail.
TEST(ConnectionCandidate, SizeCapCountsTheFinalLineFeed) {
  // A version 1 file padded through a long secret reference up to the cap.
  savedConnection small = decoded(viewV1Body(
      "[]", R"(,"secret_grants":[{"name":"N","source":"environment","reference":"R"}])"));
  auto base = candidateConnection(small, {});
  ASSERT_TRUE(base);
  const size_t room = kMaxConnectionFileBytes - base->body.size();
  // Each 'x' needs no JSON escape and so adds exactly one byte to the rewritten body. decoded
  // reports a padded input that is itself refused, which keeps the failure at room + 1
  // attributable to candidateConnection.
  auto padded = [&](size_t extra) {
    return decoded(
        viewV1Body("[]", R"(,"secret_grants":[{"name":"N","source":"environment","reference":"R)" +
                             std::string(extra, 'x') + R"("}])"));
  };
  EXPECT_TRUE(candidateConnection(padded(room), {}));
  EXPECT_EQ(FailureOf(candidateConnection(padded(room + 1), {}).error()).code,
            "connection_file_invalid");
}

// Phrases are joined by "; " with none at the end, and an empty list has a wording of its own
// instead of an empty string.
TEST(ConnectionActionsText, PhrasesInOrder) {
  EXPECT_EQ(connectionActionsText({}), "Read only (no write actions)");
  EXPECT_EQ(connectionActionsText({"pipeline_stop", "pr_comment_reply"}),
            "stop Pipelines; reply to comments");
}

}  // namespace
}  // namespace quinda::app
