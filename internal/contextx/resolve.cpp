/*
 * Works out which login a command acts as and which repository it acts on, and records beside each
 * value the source that supplied it. Options come before environment variables, and those come
 * before remembered, inferred or stored values. ResolveWithAccounts finds the repository first,
 * since a remembered login is looked up by repository name, and then hands both choices to
 * ResolveRuntime as if they were flags. ResolveRuntime works the other way round, as the profile
 * may supply the repository. Writes follow stricter rules: a repository merely inferred from git
 * is accepted only when a remembered login or the profile's own binding backs it.
 */
#include "internal/contextx/resolve.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/ascii.hpp"
#include "internal/base/context.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/model/records.hpp"
#include "internal/security/environment.hpp"
#include "internal/security/urlref.hpp"
#include "internal/sys/process.hpp"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace quinda::contextx {
namespace {

// Both messages go out with the recovery actions that unavailable() attaches.
constexpr const char* kUnavailableMessage =
    "The remembered login is unavailable. Sign in again, choose another login with context use, "
    "or forget this repository choice.";
constexpr const char* kChangedMessage =
    "The remembered login now identifies a different account. Run context use to choose it "
    "again, or supply --profile for this command.";
constexpr const char* kExplicitWriteMessage =
    "Use --repo for this write, or run quinda context use to remember this repository's login.";

// An unset or empty variable both read as "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Splits a line at runs of blanks, so "origin\tURL (fetch)" gives "origin", "URL" and "(fetch)".
// The results are views into the line and last only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii::IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !ascii::IsSpace(line[i])) ++i;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Copies the "NAME=value" entries so that they can be filtered for the child process without
// touching this process. A null environ gives an empty list.
std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Builds the error for a remembered login that can't be used. The outcome says that no request was
// sent, and the three actions are complete command lines filled in from the remembered entry, so
// the user can check the login, choose one again or forget the choice.
Error unavailable(const config::RepositoryAccount& a, const char* code, const char* message,
                  int exit_code) {
  auto r = clierr::New(code, message, exit_code);
  r->Outcome = std::string(clierr::OutcomeNotSent);
  r->Actions = {
      {"check_login", {"quinda", "auth", "doctor", "--profile", a.Profile}},
      {"choose_login", {"quinda", "context", "use", a.Profile, "--repo", a.Repository}},
      {"forget_choice", {"quinda", "context", "forget", "--repo", a.Repository}},
  };
  return clierr::ToError(r);
}

}  // namespace

Result<std::string> NormalizeRepo(std::string_view text) {
  std::string_view s = text;
  // The suffix goes before the blanks do, so the order shows in the result: "ws/repo.git" becomes
  // "ws/repo", but "ws/repo.git " keeps its ".git" because the text ends in a blank at this point.
  if (s.ends_with(".git")) s.remove_suffix(4);
  s = ascii::TrimSpace(s);
  auto slash = s.find('/');
  // For "ws/repo" the slash is at 2 and 3 < 7 holds. "/repo" fails because the slash is at 0,
  // "ws/" because 3 < 3 is false, and "a/b/c" because a second slash follows. Blanks inside a part
  // are accepted.
  bool ok = slash != std::string_view::npos && slash > 0 && slash + 1 < s.size() &&
            s.find('/', slash + 1) == std::string_view::npos &&
            s.find_first_of("\\?#@") == std::string_view::npos;
  if (!ok) return clierr::Fail(clierr::Field("repository", "expected workspace/repository"));
  return std::string(s);
}

std::optional<std::string> repoFromRemote(std::string_view address) {
  // The scp-like form has no scheme, so it is matched as a plain prefix before URL parsing. This
  // match is case-sensitive, while the host of a real URL is compared in lower case.
  const std::string short_form = "git@" + std::string(config::kBitbucketWebHost) + ":";
  if (address.starts_with(short_form)) {
    auto repo = NormalizeRepo(address.substr(short_form.size()));
    if (!repo) return std::nullopt;
    return *repo;
  }
  auto url = security::ParseURL(address);
  if (!url) return std::nullopt;
  if (ascii::Lower(url->Hostname()) != config::kBitbucketWebHost) return std::nullopt;
  if (url->has_userinfo && url->scheme != "ssh") return std::nullopt;
  std::string_view path = url->path;
  // The path of a URL starts with "/", which NormalizeRepo would read as an empty workspace. Just
  // one slash is removed, so "/ws/repo/" still fails on its second slash.
  if (path.starts_with('/')) path.remove_prefix(1);
  auto repo = NormalizeRepo(path);
  if (!repo) return std::nullopt;
  return *repo;
}

Result<std::string> inferRemote(std::string_view remote) {
  // The name only filters git's output and never reaches its command line;
  // a name that reads like an option is refused all the same.
  if (remote.starts_with('-')) {
    return clierr::Fail(clierr::Field("remote", "must not begin with \"-\""));
  }
  // A missing git, a failed run and a folder that is no working copy all give an empty success
  // rather than an error, so callers can go on to the profile's stored repository.
  auto git = sys::FindOnPath("git", env("PATH"));
  if (!git) return std::string();
  sys::RunOptions run;
  run.exec.path = *git;
  run.exec.argv = {"git", "remote", "-v"};
  // The child gets a filtered copy of the environment, so the program's own variables, such as an
  // API token, do not reach git.
  run.exec.env = security::StrippedEnvironment(processEnvironment());
  auto result = sys::Run(Context::Background(), run);
  if (!result || !result->status.Success()) return std::string();

  // Git lists a remote once for fetch and once for push, and several remotes may name the same
  // repository. The set folds these into one entry and also fixes the order of names in the
  // message below.
  std::set<std::string> found;
  std::string_view out = result->out;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // A last line without a newline is still read, and then the rest becomes empty, which ends the
    // loop.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto f = fields(line);
    if (f.size() < 2) continue;
    // The name must match exactly; an empty one lets every remote through.
    if (!remote.empty() && f[0] != remote) continue;
    if (auto repo = repoFromRemote(f[1])) found.insert(std::move(*repo));
  }
  if (found.empty()) return std::string();
  if (found.size() == 1) return *found.begin();
  std::string list;
  for (const auto& r : found) list += (list.empty() ? "" : ", ") + r;
  return clierr::Fail(clierr::New(
      "ambiguous_repository",
      fmt::format("multiple Bitbucket repositories found: {}; use --repo or --remote", list), 2));
}

// The first source that holds a value decides. A malformed value is an error and does not fall
// through to the next source, so a mistyped --repo can't silently turn into the repository of the
// current folder.
Result<RequestedRepo> RequestedRepository(const Options& opts) {
  if (!opts.Repository.empty()) {
    auto repo = NormalizeRepo(opts.Repository);
    if (!repo) return Fail(repo.error());
    return RequestedRepo{*repo, kSourceFlag};
  }
  if (std::string v = env("QUINDA_REPO"); !v.empty()) {
    auto repo = NormalizeRepo(v);
    if (!repo) return Fail(repo.error());
    return RequestedRepo{*repo, kSourceEnvironment};
  }
  auto inferred = inferRemote(opts.Remote);
  if (!inferred) return Fail(inferred.error());
  return RequestedRepo{*inferred, kSourceGitRemote};
}

namespace {

using Sources = std::map<std::string, std::string>;

// The login to act as: --profile, then QUINDA_PROFILE, then the saved default.
std::string chosenProfileName(const config::RuntimeConfig& rc, const Options& opts,
                              Sources& sources) {
  if (!opts.Profile.empty()) {
    sources["profile"] = kSourceFlag;
    return opts.Profile;
  }
  if (std::string v = env("QUINDA_PROFILE"); !v.empty()) {
    sources["profile"] = kSourceEnvironment;
    return v;
  }
  sources["profile"] = kSourceActiveProfile;
  return rc.ActiveProfile;
}

// The returned pointer refers into rc.Profiles, so rc must outlive it and the map entry must stay
// in place.
Result<const config::Profile*> runtimeProfileNamed(const config::RuntimeConfig& rc,
                                                   const std::string& name) {
  if (name.empty()) {
    auto rec = clierr::New("profile_required",
                           "select a profile with --profile, QUINDA_PROFILE, or auth switch", 3);
    // Signing in is suggested only when no login is saved; otherwise the message's advice to
    // select one is enough.
    if (rc.Profiles.empty()) rec->Actions = {model::SignInAction()};
    return clierr::Fail(rec);
  }
  auto it = rc.Profiles.find(name);
  if (it == rc.Profiles.end()) {
    return clierr::Fail(clierr::New("profile_not_found", "profile does not exist: " + name, 3));
  }
  return &it->second;
}

// The repository as given, not yet normalized: --repo, then QUINDA_REPO; for
// an explicit write only the login's immutable binding, otherwise the git
// remote, then the login's default. Empty when none applies.
Result<std::string> chosenRepository(const Options& opts, const config::Profile& profile,
                                     bool requireRepository, bool explicitWrite,
                                     Sources& sources) {
  if (!opts.Repository.empty()) {
    sources["repository"] = kSourceFlag;
    return opts.Repository;
  }
  if (std::string v = env("QUINDA_REPO"); !v.empty()) {
    sources["repository"] = kSourceEnvironment;
    return v;
  }
  if (explicitWrite) {
    // Only the immutable binding may stand in for an explicit repository.
    if (profile.DefaultRepo.empty() || profile.RepositoryUUID.empty()) return std::string();
    sources["repository"] = kSourceProfileBinding;
    return profile.DefaultRepo;
  }
  auto inferred = inferRemote(opts.Remote);
  // An inference error, such as several repositories being found, counts only when a repository is
  // required. Otherwise it is dropped and the profile's default is tried.
  if (!inferred && requireRepository) return Fail(inferred.error());
  if (inferred && !inferred->empty()) {
    sources["repository"] = kSourceGitRemote;
    return *inferred;
  }
  if (profile.DefaultRepo.empty()) return std::string();
  sources["repository"] = kSourceProfileDefault;
  return profile.DefaultRepo;
}

}  // namespace

// The profile is settled before the repository because chosenRepository may fall back on what that
// profile stores. An empty repository is an error only when one is required; otherwise the context
// simply has no repository and no source for it.
Result<Resolution> ResolveRuntime(const config::RuntimeConfig& rc, const Options& opts,
                                  bool requireRepository, bool explicitWrite) {
  Resolution out;
  auto& sources = out.Context.sources;
  std::string profile_name = chosenProfileName(rc, opts, sources);
  auto found = runtimeProfileNamed(rc, profile_name);
  if (!found) return Fail(found.error());
  const config::Profile& profile = **found;

  auto repository = chosenRepository(opts, profile, requireRepository, explicitWrite, sources);
  if (!repository) return Fail(repository.error());
  if (repository->empty() && requireRepository) {
    return clierr::Fail(clierr::New("repository_required",
                                    "specify --repo or bind a repository to the profile", 2));
  }
  if (!repository->empty()) {
    auto normalized = NormalizeRepo(*repository);
    if (!normalized) return Fail(normalized.error());
    out.Context.repository = *normalized;
    // The stored UUID belongs to the default repository alone. It is attached whenever the names
    // match, even if the name came from a flag or git, and left out for other repositories so that
    // a name never travels with a foreign UUID.
    if (*normalized == profile.DefaultRepo) out.Context.repository_uuid = profile.RepositoryUUID;
  }
  out.Context.profile = profile_name;
  out.Profile = profile;
  return out;
}

Result<Resolution> ResolveWithAccounts(const config::RuntimeConfig& rc, const Options& opts,
                                       const config::RepositoryAccounts& accounts,
                                       bool explicitWrite) {
  auto requested = RequestedRepository(opts);
  if (!requested) return Fail(requested.error());
  // With nothing named and nothing inferred there is no key for a remembered login, so the
  // profile's stored repository is the last chance.
  if (requested->Repository.empty()) return ResolveRuntime(rc, opts, true, explicitWrite);

  // Looked up even when a flag or variable picks the login, because the remembered repository UUID
  // is used in that case too.
  auto preference = accounts.Find(requested->Repository);
  std::string profile_name;
  std::string profile_source;
  if (!opts.Profile.empty()) {
    profile_name = opts.Profile;
    profile_source = kSourceFlag;
  } else if (std::string v = env("QUINDA_PROFILE"); !v.empty()) {
    profile_name = v;
    profile_source = kSourceEnvironment;
  } else if (preference) {
    // The check runs only when the remembered login is about to be used. A login named by flag or
    // variable skips it.
    if (auto s = CheckRepositoryAccount(rc, *preference); !s) return Fail(s.error());
    profile_name = preference->Profile;
    profile_source = kSourceRepositoryPreference;
  } else {
    profile_name = rc.ActiveProfile;
    profile_source = kSourceActiveProfile;
  }

  bool inferred = requested->Source == kSourceGitRemote;
  // The current folder alone must not decide where a write goes. Without a remembered login, the
  // inferred repository has to be the one the chosen profile is bound to. An unknown profile
  // counts as unbound, so it fails here with exit code 9 and not later as "profile_not_found".
  if (explicitWrite && inferred && !preference) {
    auto it = rc.Profiles.find(profile_name);
    bool bound = it != rc.Profiles.end() && it->second.DefaultRepo == requested->Repository &&
                 !it->second.RepositoryUUID.empty();
    if (!bound) {
      return clierr::Fail(clierr::New("explicit_write_context_required", kExplicitWriteMessage, 9));
    }
  }

  // Passing both values as options stops ResolveRuntime from consulting QUINDA_REPO or git again.
  // It therefore records "flag" as their source, and the lines below put the real sources back.
  auto out =
      ResolveRuntime(rc, Options{profile_name, requested->Repository, ""}, true, explicitWrite);
  if (!out) return Fail(out.error());
  auto& sources = out->Context.sources;
  sources["profile"] = profile_source;
  sources["repository"] = requested->Source;
  if (preference) {
    // Replaces any UUID that ResolveRuntime took from the profile.
    out->Context.repository_uuid = preference->RepositoryUUID;
    sources["repository_uuid"] = kSourceRepositoryPreference;
    out->RepositoryPreference = std::move(preference);
  } else if (explicitWrite && inferred) {
    // This point is reached only if the binding test above passed, so the binding is recorded as
    // what justified the write, not git.
    sources["repository"] = kSourceProfileBinding;
  }
  return out;
}

Status CheckRepositoryAccount(const config::RuntimeConfig& rc,
                              const config::RepositoryAccount& account) {
  // State comes before identity: a login that is gone, inactive or in the middle of a credential
  // change is reported as unavailable with exit code 3, even if its account differs as well. A
  // configuration without version 2 logins ends up here too.
  auto profile = rc.V2Profile(account.Profile);
  if (!profile || profile->State != "active" || profile->PendingCredentialGeneration != 0) {
    return Fail(unavailable(account, "repository_account_unavailable", kUnavailableMessage, 3));
  }
  // The name may have been reused for another account since the choice was remembered. Comparing
  // identities catches that, and exit code 6 sets it apart from an unavailable login.
  if (!(config::ProfileIdentity(*profile) == account.Identity)) {
    return Fail(unavailable(account, "repository_account_changed", kChangedMessage, 6));
  }
  return {};
}

}  // namespace quinda::contextx
