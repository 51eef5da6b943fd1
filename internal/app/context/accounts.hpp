// Remembered repository logins from the command line: `context use` picks,
// verifies and remembers the login a repository should use; `context list`
// pages through the remembered choices with a cursor bound to the whole
// file; showRepositoryContext writes what `context show` found.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/runtime.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

struct repositoryAccountDependencies {
  std::function<Result<config::RuntimeConfig>()> load;
  std::function<Result<config::RepositoryAccounts>()> accounts;
  std::function<config::RepositoryAccountChange(
      const Context& ctx, const config::RepositoryAccounts& read, const std::string& repository,
      const config::RepositoryAccount& account)>
      save;
  std::function<Result<config::RepositoryAccount>(const Context& ctx, const std::string& name,
                                                  const std::string& repository,
                                                  const std::string& expected_uuid)>
      verify;
  std::function<Status(const Context& ctx, const std::string& name)> login;
  // The recorded account names of the login menu; unreadable reads as none.
  std::function<Result<config::AccountLabels>()> labels;
};

// Builds the sign-in command on an application object (the `login` command's
// builder, owned by the sign-in commands).
using loginCommandBuilder = std::function<std::unique_ptr<cli::Command>(App& app)>;

// RFC 3339 in UTC with "Z" and up to nine fraction digits, trailing zeros
// dropped (no fraction for a whole second).
std::string formatVerifiedAt(std::chrono::system_clock::time_point t);

// The remembered login for the session's login and repository after the
// person and repository checks.
Result<config::RepositoryAccount> verifiedRepositoryAccount(
    const Context& ctx, const Session& session, const std::string& name,
    const std::string& repository, const std::string& expected_uuid,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Production verify step: a stored-credential, profile-only session of name.
Result<config::RepositoryAccount> verifyRepositoryAccount(const sessionOpener& sessions,
                                                          const Context& ctx,
                                                          const std::string& name,
                                                          const std::string& repository,
                                                          const std::string& expected_uuid);

// Production login step: runs the sign-in command for name on a second
// application object over the same streams that keeps the default login.
Status loginForRepository(App& app, const loginCommandBuilder& build, const Context& ctx,
                          const std::string& name);

// The `context use` command.
std::unique_ptr<cli::Command> contextUseCommand(App& app, repositoryAccountDependencies deps);

// One page of `context list`.
struct repositoryAccountListItem {
  std::string repository;
  std::string repository_uuid;
  std::string profile;
  std::string status;
};
struct repositoryAccountList {
  std::vector<repositoryAccountListItem> items;
  bool has_more = false;
  std::optional<std::string> next_cursor;
  json::Value ToJSON() const;
};

Result<repositoryAccountList> accountListPage(const config::RuntimeConfig& rc, int page_size,
                                              const std::string& cursor,
                                              const config::RepositoryAccounts& doc);

// The options of `context use` (beside the global --profile and --repo).
struct contextUseOptions {
  std::string expectedRepositoryUUID;  // --expected-repo-uuid
};

// The options of `context list`.
struct contextListOptions {
  int pageSize = 25;   // --page-size
  std::string cursor;  // --cursor
};

// What `context list` reads: the configuration and the remembered logins.
struct contextListDeps {
  std::function<Result<config::RuntimeConfig>()> load;
  std::function<Result<config::RepositoryAccounts>()> accounts;
};

// The `context list` command.
std::unique_ptr<cli::Command> contextListCommand(App& app, contextListDeps deps);

// Writes `context show`: data (begun by the show step) gains "selection";
// the text names the account recorded in labels.
Status showRepositoryContext(App& app, const Session& session,
                             std::map<std::string, json::Value> data,
                             const config::AccountLabels& labels);

// The production readers of the remembered-login file.
Result<config::RepositoryAccounts> loadRepositoryAccountsResult();

}  // namespace quinda::app
