// The `api` command group: `list` and `describe` over the pinned operation
// catalogue and the embedded risk policy, and `call` and `request`, which
// send one request after its risk class, the login's permissions, its target
// and (for high-impact classes) a confirmation have all passed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/api/body.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/spec/catalogue.hpp"

namespace quinda::app {

class App;

// The options of one `api call` or `api request`.
struct apiFlags {
  std::vector<std::string> params;   // --param (api call only)
  std::vector<std::string> query;    // --query, -q
  std::vector<std::string> headers;  // --header, -H
  std::vector<std::string> fields;   // --field
  std::vector<std::string> files;    // --file
  std::string body;                  // --body
  std::string input = "json";        // --input
  std::string outputFile;            // --output-file
  std::string rangeHeader;           // --range
  std::string validation = "warn";   // --validation
  std::string expectedParentUUID;    // --expected-parent-uuid
  std::string expectedTargetUUID;    // --expected-target-uuid
  bool paginate = false;
  bool responseHeaders = false;
  bool followDownload = false;
  bool yes = false;
  bool allowV1 = false;  // --allow-removed-v1
  int maxPages = 20;
  int maxItems = 1000;
  std::int64_t maxBytes = 33554432;
};

// What the api command group reaches outside itself. A missing member fails
// the command that needs it.
struct apiDependencies {
  sessionOpener openSession;
};

// The production dependencies: the App's session opener.
apiDependencies productionAPIDependencies(App& app);

// Marks cmd as of output kind "api" and registers the flags, --param only
// when the command takes path parameters.
void bindAPIFlags(cli::Command& cmd, apiFlags& flags, bool pathParams);

// The raw-mode refusal of an api command: raw output carries only the body,
// so it cannot go with --paginate, --response-headers or --output-file.
Status validateAPIRawOutput(const cli::Command& cmd, const std::string& mode);

// The engine behind both sending commands; writes the result itself.
Status runAPIWithWarnings(App& app, const apiDependencies& deps, cli::Command& cmd,
                          const std::string& path, apiQueryValues query, const apiFlags& flags,
                          bool catalogued, const spec::Operation& op,
                          std::vector<std::string> warnings);

// The whole `api` group, ready for the root to add.
std::unique_ptr<cli::Command> apiCommand(App& app, apiDependencies deps);

}  // namespace quinda::app
