/*
 * Pins what the connection file reader accepts and refuses, the exact bytes the writer gives, and
 * the forms of the three grant flags. Two builders assemble JSON bodies as text, so a row can hold
 * keys and values that the record types could not express, and decodeSavedConnection takes those
 * bytes directly, with no file behind them. The tables run as loops in which an empty expectation
 * means success and any other is a prefix of the error's code and message. The round trip test
 * joins both halves by reading back what connectionFileBytes wrote.
 */
#include "internal/app/mcp/server/connection_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clierr/error.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::app {
namespace {

constexpr const char* kConnectionRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kConnectionAccount = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";

// Members go in right after the last fixed value, so a non-empty argument must begin with its own
// comma. The fixed part has no enabled_tools: version 1 rows without it still get as far as the
// grant rules, as the commit row shows.
std::string v1Body(const std::string& members) {
  return R"({"schema_version":"quinda.mcp-config.v1","profile":"work","repository":"acme/app",)"
         R"("repository_uuid":")" +
         std::string(kConnectionRepoUUID) + "\"" + members + "}";
}

// As v1Body, with the leading comma. A row in mode "repository" must add repository and
// repository_uuid itself, and enabled_tools is left to the row because version 2 refuses a body
// without that key, while null and [] both read.
std::string v2Body(const std::string& members, const std::string& mode = "accessible") {
  return R"({"schema_version":"quinda.mcp-config.v2","profile":"work","access_mode":")" + mode +
         R"(","identity":{"auth_type":"api-token","account_uuid":")" + kConnectionAccount + "\"}" +
         members + "}";
}

// Each failing row breaks one rule of a body that would otherwise read. Where several steps give
// the same code, the row also pins the message: beside a valid profile, "Profile" is refused as
// missing or unknown members, while "extra" gets the plain "is invalid" text.
TEST(ConnectionFile, ReaderTable) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // "" reads; else code: message prefix
  } cases[] = {
      {"v1", v1Body(R"(,"enabled_tools":null)"), ""},
      {"v1 capital key", v1Body(R"(,"Profile":"work")"), "mcp_config_invalid"},
      {"v1 extra key", v1Body(R"(,"extra":1)"), "mcp_config_invalid"},
      {"v1 empty profile",
       R"({"schema_version":"quinda.mcp-config.v1","profile":"","repository":"a/b","repository_uuid":"x"})",
       "mcp_context_incomplete"},
      {"v1 merge without grant", v1Body(R"(,"enabled_tools":["pr_merge"])"),
       "invalid_merge_grants: merge_grants: pr_merge requires at least one exact startup grant"},
      {"v1 merge with scope", v1Body(R"(,"enabled_tools":["pr_merge"],"write_scope":"repository")"),
       ""},
      {"v1 scope with grant",
       v1Body(
           R"(,"merge_grants":[{"pull_request_id":1,"expected_source_head":"a","expected_destination_head":"b"}],"write_scope":"repository")"),
       "invalid_write_scope: write_scope: repository access cannot be combined"},
      {"v1 read tool", v1Body(R"(,"enabled_tools":["pr_get"])"),
       "invalid_enabled_tools: enabled_tools: unknown mutating tool: pr_get"},
      {"v1 duplicate", v1Body(R"(,"enabled_tools":["pr_edit","pr_edit"])"),
       "invalid_enabled_tools: enabled_tools: duplicate mutating tool: pr_edit"},
      {"v1 commit without selector",
       v1Body(R"(,"pipeline_run_grants":[{"target_type":"commit","ref":"abc"}])"),
       "invalid_pipeline_run_grants: pipeline_run_grants: commit grants require"},
      {"v1 grant id 0",
       v1Body(
           R"(,"merge_grants":[{"pull_request_id":0,"expected_source_head":"a","expected_destination_head":"b"}])"),
       "invalid_merge_grants: merge_grants: each grant requires a positive PR ID"},
      {"v1 fractional id",
       v1Body(
           R"(,"merge_grants":[{"pull_request_id":1.5,"expected_source_head":"a","expected_destination_head":"b"}])"),
       "mcp_config_invalid"},
      {"null schema", R"({"schema_version":null})", "mcp_config_invalid"},
      {"no schema", R"({"profile":"work"})", "mcp_config_invalid"},
      {"third version", R"({"schema_version":"quinda.mcp-config.v3"})", "mcp_config_invalid"},
      {"v2", v2Body(R"(,"enabled_tools":[])"), ""},
      {"v2 null tools", v2Body(R"(,"enabled_tools":null)"), ""},
      {"v2 no tools", v2Body(""), "mcp_config_invalid: The connection file has missing or unknown"},
      {"v2 Profile beside profile", v2Body(R"(,"enabled_tools":[],"Profile":"x")"),
       "mcp_config_invalid: The connection file has missing or unknown"},
      {"v2 extra", v2Body(R"(,"enabled_tools":[],"extra":1)"),
       "mcp_config_invalid: The connection file is invalid."},
      {"v2 accessible with repository", v2Body(R"(,"repository":"a/b","enabled_tools":[])"),
       "invalid_access_mode"},
      {"v2 accessible scoped secret",
       v2Body(std::string(R"(,"enabled_tools":[],"secret_grants":[{"repository_uuid":")") +
              kConnectionRepoUUID + R"(","name":"N","source":"environment","reference":"R"}])"),
       ""},
      {"v2 upper-case grant UUID in mode repository",
       v2Body(
           R"(,"repository":"acme/app","repository_uuid":"{11111111-2222-3333-4444-555555555555}","enabled_tools":[],"secret_grants":[{"repository_uuid":"{11111111-2222-3333-4444-55555555555A}","name":"N","source":"environment","reference":"R"}])",
           "repository"),
       "invalid_secret_grants: secret_grants: each reference needs one permitted repository UUID"},
      {"v2 three-part repository",
       v2Body(std::string(R"(,"repository":"a/b/c","repository_uuid":")") + kConnectionRepoUUID +
                  R"(","enabled_tools":[])",
              "repository"),
       "invalid_repository"},
      {"v2 read action", v2Body(R"(,"enabled_tools":["pr_get"])"),
       "invalid_enabled_tools: enabled_tools: unknown or repeated action"},
      {"v2 api token without account",
       R"({"schema_version":"quinda.mcp-config.v2","profile":"work","access_mode":"accessible","identity":{"auth_type":"api-token"},"enabled_tools":[]})",
       "invalid_identity"},
      {"v2 null identity",
       R"({"schema_version":"quinda.mcp-config.v2","profile":"work","access_mode":"accessible","identity":null,"enabled_tools":[]})",
       "mcp_config_invalid: The connection file has missing or unknown"},
  };
  for (const Case& c : cases) {
    // No name is passed, as for a file chosen by its path; the path is only a label here, since
    // the body is already in memory.
    auto got = decodeSavedConnection("f.json", std::nullopt, c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : testsupport::CodeAndMessage(got.error()));
    } else {
      // Fatal, because the next line takes the error, which exists only after a failure; a row
      // that wrongly reads therefore ends the whole table.
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(testsupport::CodeAndMessage(got.error()), ::testing::StartsWith(c.want))
          << c.name;
    }
  }
}

TEST(ConnectionFile, SizeCapAt65536Bytes) {
  std::string base = v1Body(R"(,"enabled_tools":null)");
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    std::string body = base;
    // The padding goes in front of the closing brace, where JSON allows blanks, so both bodies
    // mean the same and only their length can decide the result.
    body.insert(body.size() - 1, std::string(size - base.size(), ' '));
    ASSERT_EQ(body.size(), size);
    // The cap is inclusive: 65536 bytes read, one more is refused.
    EXPECT_EQ(static_cast<bool>(decodeSavedConnection("f", std::nullopt, body)), size == 65536);
  }
}

TEST(ConnectionFile, WriteReadRoundTripOfTheFileForm) {
  mcpConfig cfg;
  cfg.schema_version = std::string(kMCPConfigV1Schema);
  cfg.profile = "work";
  cfg.repository = "acme/a<b>&c";
  cfg.repository_uuid = kConnectionRepoUUID;
  // Present but empty, while the other lists stay absent: the file must show [] for this one and
  // null for those.
  cfg.merge_grants = std::vector<mergeGrant>{};
  const std::string bytes = connectionFileBytes(cfg);
  // Compared byte for byte, so member order, indentation and the final newline all count. The
  // write scope is empty and therefore has no key at all.
  EXPECT_EQ(bytes, std::string("{\n  \"schema_version\": \"quinda.mcp-config.v1\",\n  \"profile\": "
                               "\"work\",\n  \"repository\": \"acme/a\\u003cb\\u003e\\u0026c\",\n  "
                               "\"repository_uuid\": \"") +
                       kConnectionRepoUUID +
                       "\",\n  \"enabled_tools\": null,\n  \"merge_grants\": [],\n  "
                       "\"pipeline_run_grants\": null,\n  \"secret_grants\": null\n}\n");
  auto back = decodeSavedConnection("f", std::nullopt, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->v1, cfg);
  // The clone must keep null and [] apart too, or these bytes would differ from the first ones.
  EXPECT_EQ(connectionFileBytes(cloneMCPConfig(*back->v1)), bytes);

  mcpConfigV2 v2;
  v2.schema_version = std::string(kMCPConfigV2Schema);
  v2.profile = "work";
  v2.access_mode = "accessible";
  v2.identity.AuthType = "api-token";
  v2.identity.AccountUUID = kConnectionAccount;
  // The three grant lists stay absent and are left out of the file, so they must come back absent,
  // not empty, for the records to be equal.
  v2.enabled_tools = std::vector<std::string>{"pr_comment_create"};
  auto back2 = decodeSavedConnection("f", std::nullopt, connectionFileBytes(v2));
  ASSERT_TRUE(back2) << testsupport::CodeAndMessage(back2.error());
  EXPECT_EQ(*back2->v2, v2);
}

// The last part of a pipeline or secret value takes the rest of the text, colons included:
// "branch:main:custom:a:b" gives the ref "main" and the selector "custom:a:b". A merge value has
// exactly three parts, so "7:a:b:c" is refused, while "+7" is a valid ID.
TEST(ConnectionFile, GrantFlags) {
  struct Case {
    std::string flag;
    std::string value;
    std::string want;  // "" parses
  } cases[] = {
      {"merge", "7:abc:def", ""},
      {"merge", "+7:abc:def", ""},
      {"merge", "7:abc",
       "invalid_merge-grant: merge-grant: expected PR:SOURCE_SHA:DESTINATION_SHA"},
      {"merge", "7:a:b:c", "invalid_merge-grant: merge-grant: expected PR:SOURCE_SHA"},
      {"merge", "0:a:b", "invalid_merge-grant: merge-grant: requires a positive PR ID"},
      {"pipeline", "branch:main:custom:a:b", ""},
      {"pipeline", "release:main", "invalid_pipeline-run-grant"},
      {"pipeline", "branch:", "invalid_pipeline-run-grant"},
      {"secret", "N:environment:ref:with:colons", ""},
      {"secret", "N:file:ref", "invalid_secret-grant"},
  };
  for (const Case& c : cases) {
    // Starts as success; the three parsers return different result types, so each branch copies
    // just its error here for the shared check below.
    Status st;
    if (c.flag == "merge") {
      auto r = parseMergeGrants({c.value});
      if (!r) st = Fail(r.error());
    } else if (c.flag == "pipeline") {
      auto r = parsePipelineGrants({c.value});
      if (r) {
        // Applies to each pipeline row that parses, so a new accepted row needs this same selector
        // or a check of its own.
        EXPECT_EQ(r->front().selector, "custom:a:b");
      }
      if (!r) st = Fail(r.error());
    } else {
      auto r = parseSecretGrants({c.value});
      if (r) {
        // Likewise shared by the secret rows that parse.
        EXPECT_EQ(r->front().reference, "ref:with:colons");
      }
      if (!r) st = Fail(r.error());
    }
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.value;
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_THAT(testsupport::CodeAndMessage(st.error()), ::testing::StartsWith(c.want))
          << c.value;
    }
  }
}

// A repository is two parts joined by one slash, and either part may be a braced UUID. A part has
// at most 128 characters, may not begin with a dot or a hyphen, and may not end in a newline.
TEST(ConnectionFile, RepositoryParts) {
  EXPECT_TRUE(validMCPRepository("acme/app"));
  EXPECT_TRUE(validMCPRepository(std::string(kConnectionRepoUUID) + "/" + kConnectionRepoUUID));
  EXPECT_TRUE(validMCPPart(std::string(128, 'a')));
  EXPECT_FALSE(validMCPPart(std::string(129, 'a')));
  EXPECT_FALSE(validMCPPart(".app"));
  EXPECT_FALSE(validMCPPart("-app"));
  EXPECT_FALSE(validMCPPart("app\n"));
  EXPECT_FALSE(validMCPRepository("a/b/c"));
}

}  // namespace
}  // namespace quinda::app
