// A saved agent connection described offline: the report record
// "quinda.mcp-connection.v1" with its notes and human text, the plain words
// for a list of actions, the saved-login check of a version 2 connection, and
// the candidate file with a new action list that `mcp edit` stores. Nothing
// here reads a credential or talks to Bitbucket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/base/error.hpp"
#include "internal/config/runtime.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

inline constexpr std::string_view kConnectionViewSchema = "quinda.mcp-connection.v1";

// The login of the connection and a fresh copy of its enabled tools (empty,
// never absent, when the file has none).
const std::string& connectionProfile(const savedConnection& c);
std::vector<std::string> connectionActions(const savedConnection& c);

// The report record of one connection.
struct connectionView {
  std::optional<std::string> name;
  std::string config_file;
  std::string config_schema;
  std::string config_digest;
  std::string profile;
  std::optional<accountLabel> account_label;
  std::string access_mode;
  std::optional<std::string> repository;
  std::optional<std::string> repository_uuid;
  std::vector<std::string> configured_actions;
  std::optional<std::vector<std::string>> effective_actions;
  std::string profile_status;  // "current", "missing", "unavailable", "identity_changed"
  // restrictions
  std::optional<std::string> write_scope;
  std::vector<mergeGrant> merge_grants;
  std::vector<pipelineRunGrant> pipeline_run_grants;
  std::vector<secretGrant> secret_references;               // version 1 files
  std::vector<scopedSecretGrant> scoped_secret_references;  // version 2 files
  bool scoped = false;

  json::Value ToJSON() const;
};

struct connectionViewResult {
  connectionView view;
  std::vector<std::string> notes;  // shown as warnings, at most two
};

// Never fails: an unreadable configuration (loadError set) or label store,
// a missing or changed login all show in the record. labels is the
// account-label store as loaded (empty when it could not be read).
connectionViewResult viewConnection(const savedConnection& c, const config::RuntimeConfig& rc,
                                    const Error& loadError, const config::AccountLabels& labels);

// The connection file with enabled_tools replaced by actions, members in
// byte order, two-space indentation, and decoded again with the full
// validation of its version.
Result<savedConnection> candidateConnection(const savedConnection& c,
                                            const std::vector<std::string>& actions);

// The text with every "_" made a blank, as status words are shown.
std::string statusWords(std::string text);
// The strings as a JSON array, in order.
json::Value jsonStrings(const std::vector<std::string>& items);

// One line: "Read only (no write actions)" or the actions' phrases joined by "; ".
std::string connectionActionsText(const std::vector<std::string>& actions);
// The human text of a view; the last line has no line end.
std::string connectionViewText(const connectionView& v);

}  // namespace quinda::app
