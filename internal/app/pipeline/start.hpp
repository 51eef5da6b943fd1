// Starting a Pipelines run, apart from the flag handling and the prompts: the
// run target, the variables with secured ones given only as secret
// references, the preview that never shows a value, the on-demand YAML file,
// and the single request that creates the run. A request that may have
// reached Bitbucket is never repeated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/session/session.hpp"
#include "internal/auth/environment_credentials.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/pipelinex/records.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// What a run is for: exactly one of branch, tag, commit or pull request, and
// optionally a custom pipeline. Values are used as given.
struct runTargetSpec {
  std::string branch;
  std::string tag;
  std::string commit;
  std::optional<prx::PullRequest> pullRequest;  // read from Bitbucket
  std::string custom;
};

// The target object Bitbucket takes, members in ascending key order.
json::Value pipelineRunTarget(const runTargetSpec& spec);

// One variable of a run. A secured value is a resolved secret: never shown.
struct runVariable {
  std::string key;
  std::string value;
  bool secured = false;
};

// The plain variables of NAME=value texts, sorted by name (the values of one
// name in the order given); "invalid_parameter" for a text without "=" or name.
Result<std::vector<runVariable>> plainRunVariables(const std::vector<std::string>& pairs);

// NAME=REFERENCE texts split at the first "=" with the given source;
// "invalid_secured-variable" ("expected NAME=REFERENCE") for a text without
// "=", name or reference.
Result<std::vector<pipelinex::SecretReference>> parseSecretRefs(
    const std::vector<std::string>& texts, std::string_view source);

// The preview of a run, one line each ending in a line feed; names of
// variables only, never a value.
std::string pipelineRunPreview(const model::Context& context, const json::Value& target,
                               const std::vector<runVariable>& plain,
                               const std::vector<pipelinex::SecretReference>& refs, bool yaml);

// The data of a dry run: the target, the plain variables with their values
// and each secured one as its reference, nothing resolved.
json::Value pipelineDryRunData(const json::Value& target, const std::vector<runVariable>& plain,
                               const std::vector<pipelinex::SecretReference>& refs, bool yaml);

// The bytes of the YAML file (none for an empty path). The file is opened
// without blocking and must be a regular file of at most 32 MiB; the field
// error "yaml" otherwise.
Result<std::string> readPipelineYAML(const std::string& path);

// Each reference resolved, in order, as a secured variable; the first failure
// ends it (nothing is sent before).
Result<std::vector<runVariable>> resolveSecuredVariables(
    auth::Vault& vault, const auth::EnvironmentLookup& env,
    const std::vector<pipelinex::SecretReference>& refs);

// Sends the one request that starts the run: JSON {target, variables}, or,
// with yaml, the YAML body under Content-Type application/yaml with the
// target and variables as query values. Sent once as a mutation; every
// failure after that, and an answer without a run UUID, comes back through
// pipelineRecovery with the `pipeline list` reconciliation.
Result<pipelinex::Pipeline> startPipeline(const Context& ctx, const Session& session,
                                          const json::Value& target,
                                          const std::vector<runVariable>& variables,
                                          const std::optional<std::string>& yaml);

// The query values of a YAML run: the flattened target, then
// variables[i].key, .value and .secured ("false") for each variable.
bitbucket::QueryValues pipelineYAMLQuery(const json::Value& target,
                                         const std::vector<runVariable>& variables);

}  // namespace quinda::app
