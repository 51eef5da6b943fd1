// Agent connection files: the version 1 record ("quinda.mcp-config.v1") that
// freezes one login and one repository, the version 2 record
// ("quinda.mcp-config.v2") that freezes a login's identity and an access
// mode, their grants and rules, the one reader of both, and the bytes the
// writers put on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/json/bind.hpp"

namespace quinda::app {

inline constexpr std::string_view kMCPConfigV1Schema = "quinda.mcp-config.v1";
inline constexpr std::string_view kMCPConfigV2Schema = "quinda.mcp-config.v2";
// The strict decoder's cap, which every reader of connection files applies.
inline constexpr size_t kMaxConnectionFileBytes = 65536;

// One mutating tool and the policy class its call needs.
struct mcpMutatingTool {
  std::string_view name;
  std::string_view policyClass;
};
// The write rows of the tool table (tool_table.hpp), in their fixed order:
// the only names a connection's enabled_tools may hold.
extern const std::vector<mcpMutatingTool> mcpMutatingTools;
// The tool's entry, or null for a read tool or an unknown name.
const mcpMutatingTool* findMutatingTool(std::string_view name);

struct mergeGrant {
  int64_t pull_request_id = 0;
  std::string expected_source_head;
  std::string expected_destination_head;
  friend bool operator==(const mergeGrant&, const mergeGrant&) = default;
  static constexpr auto json_fields() {
    using G = mergeGrant;
    return json::Fields(json::Field("pull_request_id", &G::pull_request_id),
                        json::Field("expected_source_head", &G::expected_source_head),
                        json::Field("expected_destination_head", &G::expected_destination_head));
  }
};

struct pipelineRunGrant {
  std::string target_type;  // "branch", "tag" or "commit"
  std::string ref;
  std::string selector;  // the exact custom pipeline; needed for "commit"
  friend bool operator==(const pipelineRunGrant&, const pipelineRunGrant&) = default;
  static constexpr auto json_fields() {
    using G = pipelineRunGrant;
    return json::Fields(json::Field("target_type", &G::target_type), json::Field("ref", &G::ref),
                        json::Field("selector", &G::selector, json::kOmitEmpty));
  }
};

struct secretGrant {
  std::string name;
  std::string source;  // "environment" or "credential_vault"
  std::string reference;
  friend bool operator==(const secretGrant&, const secretGrant&) = default;
  static constexpr auto json_fields() {
    using G = secretGrant;
    return json::Fields(json::Field("name", &G::name), json::Field("source", &G::source),
                        json::Field("reference", &G::reference));
  }
};

// A secret grant usable only in the pipeline runs of one repository.
struct scopedSecretGrant {
  std::string repository_uuid;
  std::string name;
  std::string source;
  std::string reference;
  friend bool operator==(const scopedSecretGrant&, const scopedSecretGrant&) = default;
  static constexpr auto json_fields() {
    using G = scopedSecretGrant;
    return json::Fields(json::Field("repository_uuid", &G::repository_uuid),
                        json::Field("name", &G::name), json::Field("source", &G::source),
                        json::Field("reference", &G::reference));
  }
};

// The version 1 record. Absent lists (null) and empty lists grant the same:
// nothing; the writers keep them apart.
struct mcpConfig {
  std::string schema_version;
  std::string profile;
  std::string repository;
  std::string repository_uuid;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<std::vector<mergeGrant>> merge_grants;
  std::optional<std::vector<pipelineRunGrant>> pipeline_run_grants;
  std::optional<std::vector<secretGrant>> secret_grants;
  std::string write_scope;  // "repository" or empty
  friend bool operator==(const mcpConfig&, const mcpConfig&) = default;
  static constexpr auto json_fields() {
    using C = mcpConfig;
    return json::Fields(json::Field("schema_version", &C::schema_version),
                        json::Field("profile", &C::profile),
                        json::Field("repository", &C::repository),
                        json::Field("repository_uuid", &C::repository_uuid),
                        json::Field("enabled_tools", &C::enabled_tools),
                        json::Field("merge_grants", &C::merge_grants),
                        json::Field("pipeline_run_grants", &C::pipeline_run_grants),
                        json::Field("secret_grants", &C::secret_grants),
                        json::Field("write_scope", &C::write_scope, json::kOmitEmpty));
  }
};

// The version 2 record.
struct mcpConfigV2 {
  std::string schema_version;
  std::string profile;
  std::string access_mode;  // "accessible" or "repository"
  config::AccountIdentity identity;
  std::string repository;       // mode "repository" only
  std::string repository_uuid;  // mode "repository" only
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<std::vector<mergeGrant>> merge_grants;
  std::optional<std::vector<pipelineRunGrant>> pipeline_run_grants;
  std::optional<std::vector<scopedSecretGrant>> secret_grants;
  friend bool operator==(const mcpConfigV2&, const mcpConfigV2&) = default;
  static constexpr auto json_fields() {
    using C = mcpConfigV2;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("schema_version", &C::schema_version), json::Field("profile", &C::profile),
        json::Field("access_mode", &C::access_mode), json::Field("identity", &C::identity),
        json::Field("repository", &C::repository, o),
        json::Field("repository_uuid", &C::repository_uuid, o),
        json::Field("enabled_tools", &C::enabled_tools),
        json::Field("merge_grants", &C::merge_grants, o),
        json::Field("pipeline_run_grants", &C::pipeline_run_grants, o),
        json::Field("secret_grants", &C::secret_grants, o));
  }
};

// One connection file as read: exactly one of v1 and v2 is set.
struct savedConnection {
  std::optional<std::string> name;  // set when chosen by name
  std::string path;
  std::string body;  // the exact bytes read
  std::optional<mcpConfig> v1;
  std::optional<mcpConfigV2> v2;
};

// --- version 1 ------------------------------------------------------------------

// The first rule the record breaks, as an error record.
Status validateMCPConfig(const mcpConfig& cfg);
// The values of --merge-grant, --pipeline-run-grant and --secret-grant.
Result<std::vector<mergeGrant>> parseMergeGrants(const std::vector<std::string>& values);
Result<std::vector<pipelineRunGrant>> parsePipelineGrants(const std::vector<std::string>& values);
Result<std::vector<secretGrant>> parseSecretGrants(const std::vector<std::string>& values);
// A version 1 record of the legacy flags alone: the tools to enable and the
// grants of those three flags, parsed; the caller names the target.
Result<mcpConfig> legacyMCPRecord(std::vector<std::string> tools,
                                  const std::vector<std::string>& mergeGrants,
                                  const std::vector<std::string>& pipelineGrants,
                                  const std::vector<std::string>& secretGrants);
// A copy with its own lists (absent stays absent, empty stays empty).
mcpConfig cloneMCPConfig(const mcpConfig& cfg);

// The file form: two-space indentation, keys in record order, <, > and &
// escaped, one final newline.
std::string connectionFileBytes(const mcpConfig& cfg);
std::string connectionFileBytes(const mcpConfigV2& cfg);

// --- version 2 and the reader -------------------------------------------------

// Reads one connection file's bytes (the caller caps and reads them).
Result<savedConnection> decodeSavedConnection(const std::string& path,
                                              const std::optional<std::string>& name,
                                              std::string body);
Result<mcpConfigV2> decodeMCPConfigV2(std::string_view body);
Status validateMCPConfigV2(const mcpConfigV2& cfg);
Status validateMCPIdentity(const config::AccountIdentity& identity);
config::AccountIdentity profileMCPIdentity(const config::ProfileV2& login);
bool validMCPRepository(std::string_view name);
bool validMCPPart(std::string_view part);

}  // namespace quinda::app
