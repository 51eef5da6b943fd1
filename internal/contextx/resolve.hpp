// Command context resolution: which saved login (profile) a command acts as
// and which repository it acts on, each with where it came from, taken from
// the command-line options, QUINDA_PROFILE and QUINDA_REPO, the remembered
// repository logins, the profile's stored repository and the remotes of the
// git working copy in the current folder. Nothing here writes or keeps
// state; the environment is read afresh at every call. Failures are error
// records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/runtime.hpp"
#include "internal/model/records.hpp"

namespace quinda::contextx {

// Source values this package records.
inline constexpr const char* kSourceFlag = "flag";
inline constexpr const char* kSourceEnvironment = "environment";
inline constexpr const char* kSourceActiveProfile = "active_profile";
inline constexpr const char* kSourceRepositoryPreference = "repository_preference";
inline constexpr const char* kSourceProfileBinding = "profile_binding";
inline constexpr const char* kSourceGitRemote = "git_remote";
inline constexpr const char* kSourceProfileDefault = "profile_default";

// --profile, --repo and --remote; empty when not given.
struct Options {
  std::string Profile;
  std::string Repository;
  std::string Remote;
};

struct Resolution {
  model::Context Context;
  config::Profile Profile;  // the chosen login's version 1 view
  std::optional<config::RepositoryAccount> RepositoryPreference;
  std::vector<std::string> Warnings;  // always empty here
};

// "workspace/repository" from a repository text: a lower-case ".git" suffix
// removed, then blanks trimmed; exactly two non-empty parts and no "\\", "?",
// "#" or "@". Otherwise "invalid_repository".
Result<std::string> NormalizeRepo(std::string_view text);

struct RequestedRepo {
  std::string Repository;  // may be empty (nothing inferred)
  std::string Source;
};
// The repository from --repo, else QUINDA_REPO, else the git remotes.
Result<RequestedRepo> RequestedRepository(const Options& opts);

// Profile and repository from the configuration alone.
Result<Resolution> ResolveRuntime(const config::RuntimeConfig& rc, const Options& opts,
                                  bool requireRepository, bool explicitWrite);

// The same with the remembered repository logins; a repository is required.
Result<Resolution> ResolveWithAccounts(const config::RuntimeConfig& rc, const Options& opts,
                                       const config::RepositoryAccounts& accounts,
                                       bool explicitWrite);

// No error when the remembered login can still be used as it was remembered.
Status CheckRepositoryAccount(const config::RuntimeConfig& rc,
                              const config::RepositoryAccount& account);

// The one Bitbucket repository the remotes of the working copy name (only
// the named remote's lines when remote is not empty); empty when git fails
// or names none.
Result<std::string> inferRemote(std::string_view remote);
// The repository a remote address names, when it is a Bitbucket address.
std::optional<std::string> repoFromRemote(std::string_view address);

}  // namespace quinda::contextx
