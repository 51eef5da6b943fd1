// Agent connection files: records, rules and the reader.
#include "internal/app/mcp/server/connection_file.hpp"

#include <algorithm>
#include <charconv>
#include <regex>

#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/schema.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::app {

// Built once, before main, from the rows of the tool table whose kind is write, in table order.
// The vector is const, so pointers into it stay valid while the program runs. A new mutating tool
// is added as a table row, not here.
const std::vector<mcpMutatingTool> mcpMutatingTools = [] {
  std::vector<mcpMutatingTool> out;
  for (const mcpToolRow& row : mcpToolTable()) {
    if (row.kind == mcpToolKind::write) out.push_back({row.name, row.grant});
  }
  return out;
}();

// Scans for an exact, case-sensitive match. A null result means the name is not a write tool:
// addMCPTool then treats it as a read, and the config checks refuse it in enabled_tools. The
// pointer refers to an element of mcpMutatingTools and must not be freed.
const mcpMutatingTool* findMutatingTool(std::string_view name) {
  for (const auto& t : mcpMutatingTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

namespace {

// Counts an absent list and an empty one alike as zero, so the callers' "greater than 0" and
// "equals 0" tests need no separate check for absence.
template <class T>
size_t grantCount(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// An absent list enables nothing.
bool enabled(const std::optional<std::vector<std::string>>& tools, std::string_view name) {
  if (!tools) return false;
  for (const auto& t : *tools) {
    if (t == name) return true;
  }
  return false;
}

// Splits at the first `limit - 1` colons (limit 0: every colon).
std::vector<std::string> splitColons(const std::string& value, size_t limit) {
  // The text after the last split is added whole, so the result has at least one part, even for an
  // empty value. With limit 3, "branch:main:custom:nightly" gives "branch", "main" and
  // "custom:nightly"; with limit 0 it gives four parts.
  std::vector<std::string> parts;
  size_t start = 0;
  while (limit == 0 || parts.size() + 1 < limit) {
    size_t at = value.find(':', start);
    if (at == std::string::npos) break;
    parts.push_back(value.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(value.substr(start));
  return parts;
}

// A decimal whole number with an optional leading sign.
std::optional<int64_t> parseGrantNumber(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus, so a leading plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text such as "12x", and the error code covers text without
  // digits and values beyond 64 bits. Zero and negative numbers pass; the caller sets the range.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Both connectionFileBytes overloads write with these options, so version 1 and version 2 files
// share one layout.
json::WriteOptions fileForm() {
  json::WriteOptions o;
  o.indent = 2;
  o.escape_html = true;
  return o;
}

Error mcpConfigInvalid(std::string message) {
  return clierr::ToError(clierr::New("mcp_config_invalid", std::move(message), 2));
}

constexpr const char* kSavedInvalid =
    "The saved connection file is invalid. Inspect or repair it before editing; use mcp setup "
    "with a new name for a separate connection.";

}  // namespace

namespace {

// The write scope: repository, or omitted for exact target grants, which it
// cannot be combined with.
Status checkMCPWriteScope(const mcpConfig& cfg) {
  // An empty scope passes here whatever grants there are; the exact grants are judged by the later
  // checks.
  if (cfg.write_scope.empty()) return {};
  if (cfg.write_scope != "repository") {
    return clierr::FailField("write_scope",
                             "expected repository or omitted for exact target grants");
  }
  // Secret grants are not counted, so they may accompany repository scope.
  if (grantCount(cfg.merge_grants) > 0 || grantCount(cfg.pipeline_run_grants) > 0) {
    return clierr::FailField("write_scope",
                             "repository access cannot be combined with exact target grants");
  }
  return {};
}

// Each enabled tool a known mutating tool, named once.
Status checkMCPEnabledTools(const mcpConfig& cfg) {
  if (!cfg.enabled_tools) return {};
  // The views point into the strings of cfg, which outlives this call, so names are compared
  // without copying them.
  std::vector<std::string_view> seen;
  for (const auto& t : *cfg.enabled_tools) {
    if (findMutatingTool(t) == nullptr) {
      return clierr::FailField("enabled_tools", "unknown mutating tool: " + t);
    }
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) {
      return clierr::FailField("enabled_tools", "duplicate mutating tool: " + t);
    }
    seen.push_back(t);
  }
  return {};
}

// Without a repository write scope, an enabled tool that needs an exact
// startup grant has at least one.
Status checkMCPStartupGrants(const mcpConfig& cfg, bool scoped) {
  // Walks the tool table rather than enabled_tools, so with several grants missing, the first
  // table row decides which error is reported.
  for (const mcpToolRow& row : mcpToolTable()) {
    if (row.startupGrant == mcpStartupGrant::none || scoped ||
        !enabled(cfg.enabled_tools, row.name)) {
      continue;
    }
    // Every startup grant kind other than none and merge is counted against pipeline_run_grants. A
    // further kind added to the enum would need its own case here.
    const bool merge = row.startupGrant == mcpStartupGrant::merge;
    if ((merge ? grantCount(cfg.merge_grants) : grantCount(cfg.pipeline_run_grants)) == 0) {
      return clierr::FailField(
          merge ? "merge_grants" : "pipeline_run_grants",
          std::string(row.name) + " requires at least one exact startup grant");
    }
  }
  return {};
}

// Every grant complete: merge, pipeline run and secret grants in turn.
Status checkMCPGrantRecords(const mcpConfig& cfg) {
  // An absent list passes, and so does an empty one; whether a grant is needed at all was settled
  // by checkMCPStartupGrants.
  if (cfg.merge_grants) {
    for (const auto& g : *cfg.merge_grants) {
      if (g.pull_request_id <= 0 || g.expected_source_head.empty() ||
          g.expected_destination_head.empty()) {
        return clierr::FailField("merge_grants",
                                 "each grant requires a positive PR ID and both expected hashes");
      }
    }
  }
  if (cfg.pipeline_run_grants) {
    for (const auto& g : *cfg.pipeline_run_grants) {
      if ((g.target_type != "branch" && g.target_type != "tag" && g.target_type != "commit") ||
          g.ref.empty()) {
        return clierr::FailField("pipeline_run_grants",
                                 "each grant requires branch, tag, or commit plus a ref");
      }
      // Branch and tag grants may leave the selector out. parsePipelineGrants accepts "commit:abc"
      // with an empty selector, so this is the check that refuses it.
      if (g.target_type == "commit" && g.selector.empty()) {
        return clierr::FailField("pipeline_run_grants",
                                 "commit grants require an exact custom pipeline selector");
      }
    }
  }
  if (cfg.secret_grants) {
    for (const auto& g : *cfg.secret_grants) {
      if (g.name.empty() || g.reference.empty() ||
          (g.source != "environment" && g.source != "credential_vault")) {
        return clierr::FailField(
            "secret_grants",
            "each grant requires a name, environment or credential_vault source, and "
            "reference");
      }
    }
  }
  return {};
}

}  // namespace

// Checks the required context first, then scope, tools, startup grants and grant records, and
// returns the first failure. It runs for version 1 files and also for the record
// validateMCPConfigV2 assembles, so a stricter rule here affects both formats.
Status validateMCPConfig(const mcpConfig& cfg) {
  if (cfg.schema_version != kMCPConfigV1Schema || cfg.profile.empty() || cfg.repository.empty() ||
      cfg.repository_uuid.empty()) {
    return clierr::Fail(clierr::New(
        "mcp_context_incomplete",
        "MCP requires profile, explicit repository, and repository UUID at startup", 2));
  }
  if (Status s = checkMCPWriteScope(cfg); !s) return s;
  if (Status s = checkMCPEnabledTools(cfg); !s) return s;
  // The scope check has already passed, so write_scope is either empty or "repository" at this
  // point.
  if (Status s = checkMCPStartupGrants(cfg, cfg.write_scope == "repository"); !s) return s;
  return checkMCPGrantRecords(cfg);
}

// One bad value refuses the whole list; no values give an empty list. "12:abc:def" becomes PR 12
// with source "abc" and destination "def", while "12:abc:def:x" has four parts and is refused. The
// hashes are only checked for being non-empty.
Result<std::vector<mergeGrant>> parseMergeGrants(const std::vector<std::string>& values) {
  std::vector<mergeGrant> out;
  for (const auto& v : values) {
    auto parts = splitColons(v, 0);
    if (parts.size() != 3) {
      return clierr::Fail(clierr::Field("merge-grant", "expected PR:SOURCE_SHA:DESTINATION_SHA"));
    }
    auto id = parseGrantNumber(parts[0]);
    if (!id || *id <= 0 || parts[1].empty() || parts[2].empty()) {
      return clierr::Fail(
          clierr::Field("merge-grant", "requires a positive PR ID and both expected hashes"));
    }
    out.push_back({*id, parts[1], parts[2]});
  }
  return out;
}

// Splits at two colons at most, so a selector may contain colons itself:
// "branch:main:custom:nightly" keeps "custom:nightly". "tag:v1" has two parts and gets an empty
// selector.
Result<std::vector<pipelineRunGrant>> parsePipelineGrants(const std::vector<std::string>& values) {
  std::vector<pipelineRunGrant> out;
  for (const auto& v : values) {
    auto parts = splitColons(v, 3);
    if (parts.size() < 2 || parts[1].empty() ||
        (parts[0] != "branch" && parts[0] != "tag" && parts[0] != "commit")) {
      return clierr::Fail(
          clierr::Field("pipeline-run-grant",
                        "expected TYPE:REF[:SELECTOR] where TYPE is branch, tag, or commit"));
    }
    out.push_back({parts[0], parts[1], parts.size() == 3 ? parts[2] : std::string()});
  }
  return out;
}

// The limit of three parts leaves colons in the reference intact: "TOKEN:environment:A:B" gives
// the reference "A:B". All three parts are required.
Result<std::vector<secretGrant>> parseSecretGrants(const std::vector<std::string>& values) {
  std::vector<secretGrant> out;
  for (const auto& v : values) {
    auto parts = splitColons(v, 3);
    if (parts.size() != 3 || parts[0].empty() || parts[2].empty() ||
        (parts[1] != "environment" && parts[1] != "credential_vault")) {
      return clierr::Fail(clierr::Field(
          "secret-grant",
          "expected NAME:SOURCE:REFERENCE with environment or credential_vault source"));
    }
    out.push_back({parts[0], parts[1], parts[2]});
  }
  return out;
}

// Parses the grants in the order merge, pipeline, secret and returns the first error. It neither
// sets profile, repository and repository_uuid nor calls validateMCPConfig, which requires them,
// so the caller has to fill them in before validating.
Result<mcpConfig> legacyMCPRecord(std::vector<std::string> tools,
                                  const std::vector<std::string>& mergeGrants,
                                  const std::vector<std::string>& pipelineGrants,
                                  const std::vector<std::string>& secretGrants) {
  auto merges = parseMergeGrants(mergeGrants);
  if (!merges) return Fail(merges.error());
  auto pipelines = parsePipelineGrants(pipelineGrants);
  if (!pipelines) return Fail(pipelines.error());
  auto secrets = parseSecretGrants(secretGrants);
  if (!secrets) return Fail(secrets.error());
  mcpConfig record;
  record.schema_version = std::string(kMCPConfigV1Schema);
  // The four lists are set even when empty, so the record holds present, empty lists rather than
  // absent ones.
  record.enabled_tools = std::move(tools);
  record.merge_grants = std::move(*merges);
  record.pipeline_run_grants = std::move(*pipelines);
  record.secret_grants = std::move(*secrets);
  return record;
}

mcpConfig cloneMCPConfig(const mcpConfig& cfg) {
  // The lists are values here, so the copy owns new storage already.
  return cfg;
}

std::string connectionFileBytes(const mcpConfig& cfg) {
  // The final newline is part of the returned bytes, so a caller must not add another.
  return json::Write(json::Encode(cfg), fileForm()) + "\n";
}

std::string connectionFileBytes(const mcpConfigV2& cfg) {
  return json::Write(json::Encode(cfg), fileForm()) + "\n";
}

// --- the reader -------------------------------------------------------------------

Result<savedConnection> decodeSavedConnection(const std::string& path,
                                              const std::optional<std::string>& name,
                                              std::string body) {
  // The first decode is generic and serves to read the schema version; the body is then decoded
  // again into the record type of that version.
  json::Value top;
  if (!oauthprotocol::StrictDecode(body, top) || !top.IsObject()) {
    return Fail(mcpConfigInvalid(kSavedInvalid));
  }
  const json::Value* schema = top.Find("schema_version");
  // A null version gets past this test and is read as an empty string; a missing one or another
  // type is refused at once.
  if (schema == nullptr || !(schema->IsString() || schema->IsNull())) {
    return Fail(mcpConfigInvalid(kSavedInvalid));
  }
  const std::string version(schema->IsString() ? schema->Str() : std::string());
  // The body is moved into the result here, so the code below has to read out.body. On success
  // exactly one of v1 and v2 is filled.
  savedConnection out{name, path, std::move(body), std::nullopt, std::nullopt};
  if (version == kMCPConfigV1Schema) {
    mcpConfig cfg;
    if (!oauthprotocol::StrictDecode(out.body, cfg)) return Fail(mcpConfigInvalid(kSavedInvalid));
    // The decoder matches keys regardless of letter case; the file form does not.
    static constexpr std::string_view keys[] = {
        "schema_version",      "profile",       "repository",
        "repository_uuid",     "enabled_tools", "merge_grants",
        "pipeline_run_grants", "secret_grants", "write_scope"};
    // For example, "Profile" would fill cfg.profile in the decoder but is refused here. Only
    // top-level keys are compared, and a new member of the version 1 record must be added to the
    // list as well, or files that carry it are refused.
    for (const auto& [key, value] : top.Members()) {
      if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys)) {
        return Fail(mcpConfigInvalid(kSavedInvalid));
      }
    }
    // A rule failure keeps the validator's own error, which names the field, instead of the
    // general message for an invalid file.
    if (Status s = validateMCPConfig(cfg); !s) return Fail(s.error());
    out.v1 = std::move(cfg);
    return out;
  }
  if (version == kMCPConfigV2Schema) {
    auto cfg = decodeMCPConfigV2(out.body);
    if (!cfg) return Fail(cfg.error());
    out.v2 = std::move(*cfg);
    return out;
  }
  return Fail(mcpConfigInvalid(kSavedInvalid));
}

// Works in three steps: decode into the record, check the same text against the record's schema,
// then apply the rules between fields. The first two failures share an error code but differ in
// message.
Result<mcpConfigV2> decodeMCPConfigV2(std::string_view body) {
  mcpConfigV2 cfg;
  if (!oauthprotocol::StrictDecode(body, cfg)) {
    return Fail(
        mcpConfigInvalid("The connection file is invalid. Create it again with MCP setup."));
  }
  // The record's own schema: closed objects with exact keys, the members
  // without omission required, strings never null.
  json::Value plain;
  auto schema = mcp::CompiledSchemaFor<mcpConfigV2>();
  // The body is decoded again as plain JSON because the schema must see the keys as written, which
  // the typed record no longer shows. A schema that could not be obtained counts as a failure, so
  // nothing passes unchecked.
  if (!oauthprotocol::StrictDecode(body, plain) || schema == nullptr || !schema->Validate(plain)) {
    return Fail(mcpConfigInvalid(
        "The connection file has missing or unknown fields. Create it again with MCP setup."));
  }
  if (Status s = validateMCPConfigV2(cfg); !s) return Fail(s.error());
  return cfg;
}

// Accepts a UUID or a name of 1 to 128 characters: one first character plus up to 127 more. The
// first may not be a dot or hyphen, so "my-repo.v2" passes and ".git" does not. The pattern is
// compiled once, on first use.
bool validMCPPart(std::string_view part) {
  static const std::regex pattern("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$");
  if (config::validUUID(part)) return true;
  // std::regex's $ does not match before a final newline, so the whole text
  // must be the part.
  return std::regex_match(part.begin(), part.end(), pattern);
}

bool validMCPRepository(std::string_view name) {
  // Requires exactly one slash: "team/repo" passes, "repo" and "team/repo/x" do not.
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  return validMCPPart(name.substr(0, slash)) && validMCPPart(name.substr(slash + 1));
}

// Checks the mode and its repository fields first, then tools, grants and identity, and returns
// the first failure.
Status validateMCPConfigV2(const mcpConfigV2& cfg) {
  if (cfg.schema_version != kMCPConfigV2Schema || !config::ValidateProfileName(cfg.profile)) {
    return clierr::FailField("config", "a v2 connection and saved login name are required");
  }
  const bool restricted = cfg.access_mode == "repository";
  if (!restricted && cfg.access_mode != "accessible") {
    return clierr::FailField("access_mode", "choose accessible or repository");
  }
  // A restricted connection needs both the repository name and its UUID. An accessible one may
  // have neither, nor merge or pipeline grants, since those do not say which repository they mean;
  // secret grants carry their own UUID and stay allowed.
  if (restricted) {
    if (!validMCPRepository(cfg.repository) || !config::validUUID(cfg.repository_uuid)) {
      return clierr::FailField("repository",
                               "restricted connections require workspace/repository and its UUID");
    }
  } else if (!cfg.repository.empty() || !cfg.repository_uuid.empty() ||
             grantCount(cfg.merge_grants) > 0 || grantCount(cfg.pipeline_run_grants) > 0) {
    return clierr::FailField(
        "access_mode",
        "accessible connections cannot carry a default repository or unqualified PR/ref "
        "grants");
  }
  if (cfg.enabled_tools) {
    std::vector<std::string_view> seen;
    for (const auto& t : *cfg.enabled_tools) {
      if (findMutatingTool(t) == nullptr || std::find(seen.begin(), seen.end(), t) != seen.end()) {
        return clierr::FailField("enabled_tools", "unknown or repeated action");
      }
      seen.push_back(t);
    }
  }
  // Puts the grants into a version 1 record so that validateMCPConfig checks them by the same
  // rules. enabled_tools is not copied, so the demand for an exact startup grant per enabled tool
  // does not apply to version 2.
  mcpConfig grants;
  grants.schema_version = std::string(kMCPConfigV1Schema);
  grants.profile = cfg.profile;
  grants.repository = "workspace/repo";
  // An accessible connection has no UUID, yet validateMCPConfig refuses an empty one; this text
  // only satisfies that test and is never stored in cfg.
  grants.repository_uuid = cfg.repository_uuid.empty() ? "candidate" : cfg.repository_uuid;
  grants.merge_grants = cfg.merge_grants;
  grants.pipeline_run_grants = cfg.pipeline_run_grants;
  if (Status s = validateMCPConfig(grants); !s) return s;
  if (cfg.secret_grants) {
    const auto& list = *cfg.secret_grants;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& g = list[i];
      // Searches only the entries before i, so the first of two equal grants passes and the second
      // is refused. For i = 2 it looks at entries 0 and 1, and reaching entry 2 means no repeat.
      bool repeated = std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), g) !=
                      list.begin() + static_cast<std::ptrdiff_t>(i);
      if (!config::validUUID(g.repository_uuid) || repeated ||
          (restricted && g.repository_uuid != cfg.repository_uuid)) {
        return clierr::FailField("secret_grants",
                                 "each reference needs one permitted repository UUID");
      }
      // Each secret grant is checked alone in a copy of the record. The version 1 form has no
      // repository UUID, which is why that was tested just above.
      mcpConfig one = grants;
      one.secret_grants = std::vector<secretGrant>{{g.name, g.source, g.reference}};
      if (Status s = validateMCPConfig(one); !s) return s;
    }
  }
  return validateMCPIdentity(cfg.identity);
}

// Drops the underlying reason and reports one error on the identity field, so callers cannot tell
// an incomplete identity from a mixed one.
Status validateMCPIdentity(const config::AccountIdentity& id) {
  // Any refusal, whatever its reason, is the one identity detail.
  if (!config::ValidateIdentityProfile("identity", id)) {
    return clierr::FailField(
        "identity",
        "the saved identity is incomplete or mixes authentication modes; run MCP setup "
        "again");
  }
  return {};
}

// mcpStartupCheck::Pass uses this to record the identity of a session that has a version 2 login.
config::AccountIdentity profileMCPIdentity(const config::ProfileV2& login) {
  return config::ProfileIdentity(login);
}

}  // namespace quinda::app
