/*
 * Loads, checks and rewrites the document of remembered repository logins. A load reads, strictly
 * decodes, validates and sorts; a failure on the way yields the empty document beside an error. A
 * change takes the configuration lock, then the accounts lock, loads the file afresh and compares
 * the repository's entry with the one the caller saw. Only then is the next document built,
 * validated and encoded in memory, staged beside the file and moved over it. Failures before that
 * move leave the existing file in place; a failed folder sync after it is reported as a change
 * that did happen.
 */
#include "internal/config/repository_accounts.hpp"

#include <algorithm>
#include <set>

#include "internal/base/ascii.hpp"
#include "internal/base/sha256.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/names.hpp"
#include "internal/config/path.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/side_file.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/write.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/staged_file_guard.hpp"

namespace quinda::config {
namespace {

constexpr const char* kReadMessage =
    "Could not read remembered repository logins. Back up repository-accounts.json beside your "
    "config and repair it, or use an explicit --profile and --repo for this command. Nothing was "
    "changed.";
constexpr const char* kSaveInvalidMessage =
    "Repository choices exceed their limit or contain invalid data; nothing was saved.";
constexpr const char* kChangedMessage =
    "The login or repository choice changed during setup. Run context use again.";
constexpr const char* kUncertainMessage =
    "The choice was replaced, but disk sync failed. Run context list to check it before "
    "continuing.";
constexpr std::string_view kAccountsStagedPrefix = ".repository-accounts-";
constexpr auto kChangeTimeout = std::chrono::seconds(5);

// Used for a file that cannot be read or breaks the rules, and for a malformed change request. The
// cause is optional because some checks fail without an underlying error.
Error readError(Error cause = Error()) {
  auto r = clierr::Wrap("repository_accounts_invalid", kReadMessage, 2, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeNotSent);
  return clierr::ToError(r);
}

// Shares its code and exit status with readError but has its own text, since here the document
// about to be written is at fault and not the one on disk.
Error saveInvalid(Error cause = Error()) {
  return clierr::ToError(
      clierr::Wrap("repository_accounts_invalid", kSaveInvalidMessage, 2, std::move(cause)));
}

// Reports that the caller's view is out of date; reading the document again and retrying can
// succeed, hence a code and exit status apart from the invalid-data errors.
Error configChanged() {
  return clierr::ToError(clierr::New("config_changed", kChangedMessage, 6));
}

bool nameHead(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool nameTail(char c) {
  return nameHead(c) || c == '.' || c == '-';
}
// A part is 1 to 128 ASCII characters and must begin with a letter, digit or underscore, so ".",
// ".." and "-x" are refused by their first character. The emptiness test must come first, as
// front() and begin() + 1 need at least one character.
bool canonicalPart(std::string_view s) {
  if (s.empty() || s.size() > 128 || !nameHead(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), nameTail);
}

}  // namespace

// A version 2 profile made of the identity and fixed values for everything
// a profile needs and an identity does not carry; it must pass the version 2
// rules under the entry's profile name.
Status ValidateIdentityProfile(const std::string& name, const AccountIdentity& id) {
  ProfileV2 p;
  p.AuthType = id.AuthType;
  p.AccountUUID = id.AccountUUID;
  p.ResourceKind = id.ResourceKind;
  p.ResourceUUID = id.ResourceUUID;
  p.WorkspaceUUID = id.WorkspaceUUID;
  p.ProjectUUID = id.ProjectUUID;
  p.OAuthMode = id.OAuthMode;
  p.OAuthClientID = id.OAuthClientID;
  p.OAuthAuthorizeURL = id.OAuthAuthorizeURL;
  p.OAuthTokenURL = id.OAuthTokenURL;
  p.OAuthIssuerOrigin = id.OAuthIssuerOrigin;
  p.OAuthIssuerID = id.OAuthIssuerID;
  p.OAuthIssuerRootJWKThumbprint = id.OAuthIssuerRootJWKThumbprint;
  p.OAuthProtocolVersion = id.OAuthProtocolVersion;
  p.OAuthConsumerGenerationID = id.OAuthConsumerGenerationID;
  // From here on come the values an identity lacks. If ValidateV2 starts to require another
  // profile field, it needs a passing value here, or remembered entries will stop loading.
  p.Policy = "read-only";
  p.State = "active";
  p.CredentialGeneration = 1;
  // The identity carries no user name, so a fixed one fills the gap; it lives only in this
  // temporary profile.
  if (id.AuthType == "api-token") p.Username = "identity-validation";
  if (id.AuthType == "oauth") {
    p.OAuthPolicy = "read-only";
    if (id.OAuthMode != "direct") p.OAuthExpectedScopes = std::vector<std::string>{"account"};
    // Brokers of the simple protocol, in either of these two modes, are validated without the
    // enrolment counters set below.
    bool simple = id.OAuthProtocolVersion == kOAuthProtocolSimple &&
                  (id.OAuthMode == "official" || id.OAuthMode == "organization");
    // A direct login may carry no broker field at all, so the enrolment
    // counters are only filled in for broker logins.
    if (!simple && id.OAuthMode != "direct") {
      p.OAuthGrantVersion = 1;
      p.OAuthKeysetGeneration = 1;
      p.OAuthStoreEpoch = 1;
    }
  }
  // The profile is checked inside a whole default document because ValidateV2 takes a
  // configuration, not a single profile.
  ConfigV2 cfg = DefaultV2();
  (*cfg.Profiles)[name] = std::move(p);
  return ValidateV2(cfg);
}

namespace {

// Orders by byte value, so "Zed/a" comes before "acme/a". Both the saved bytes and Digest depend
// on this order.
void sortEntries(std::vector<RepositoryAccount>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RepositoryAccount& a, const RepositoryAccount& b) {
                     return a.Repository < b.Repository;
                   });
}

// Serves both Digest and the saved file, so changing an option here alters the digests of
// unchanged documents as well as the bytes measured against the size limit.
std::string encodeCompact(const RepositoryAccounts& doc) {
  json::WriteOptions opts;
  opts.escape_html = true;
  return json::Write(json::Encode(doc), opts);
}

// Looks at a lock file without following a final link: missing is fine, a
// regular file is fine, anything else is refused.
Status checkLockFile(const std::string& path) {
  auto info = sys::Lstat(path);
  if (!info) {
    if (sys::IsNotExist(info.error())) return {};
    return Fail(info.error());
  }
  if (!info->IsRegular()) return Fail(readError());
  return {};
}

}  // namespace

std::optional<RepositoryAccount> RepositoryAccounts::Find(std::string_view name) const {
  if (!Repositories) return std::nullopt;
  for (const auto& e : *Repositories) {
    if (e.Repository == name) return e;
  }
  return std::nullopt;
}

std::string RepositoryAccounts::Digest() const {
  return sha256::HexDigest(encodeCompact(*this));
}

RepositoryAccounts EmptyRepositoryAccounts() {
  RepositoryAccounts doc;
  doc.SchemaVersion = std::string(kRepositoryAccountsSchema);
  doc.Repositories.emplace();
  return doc;
}

Error RepositoryAccountsInvalid() {
  return readError();
}

// checkRepositoryAccountEntry compares this copy with the identity in an entry. A field added to
// AccountIdentity has to be copied here and in ValidateIdentityProfile, or it stays empty and a
// filled one never matches.
AccountIdentity ProfileIdentity(const ProfileV2& p) {
  AccountIdentity id;
  id.AuthType = p.AuthType;
  id.AccountUUID = p.AccountUUID;
  id.ResourceKind = p.ResourceKind;
  id.ResourceUUID = p.ResourceUUID;
  id.WorkspaceUUID = p.WorkspaceUUID;
  id.ProjectUUID = p.ProjectUUID;
  id.OAuthMode = p.OAuthMode;
  id.OAuthClientID = p.OAuthClientID;
  id.OAuthAuthorizeURL = p.OAuthAuthorizeURL;
  id.OAuthTokenURL = p.OAuthTokenURL;
  id.OAuthIssuerOrigin = p.OAuthIssuerOrigin;
  id.OAuthIssuerID = p.OAuthIssuerID;
  id.OAuthIssuerRootJWKThumbprint = p.OAuthIssuerRootJWKThumbprint;
  id.OAuthProtocolVersion = p.OAuthProtocolVersion;
  id.OAuthConsumerGenerationID = p.OAuthConsumerGenerationID;
  return id;
}

Result<std::string> RepositoryAccountsPath() {
  auto path = Path();
  if (!path) return Fail(path.error());
  return JoinPath(DirName(*path), kRepositoryAccountsFileName);
}

// Splits at the first slash only. "a/b/c" becomes "a" and "b/c", and the second part then fails
// because a slash is not an allowed character.
bool CanonicalRepositoryName(std::string_view name) {
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return canonicalPart(name.substr(0, slash)) && canonicalPart(name.substr(slash + 1));
}

// Run on what was read and again on what is about to be written, so a saved document meets the
// same rules as a loaded one. It does not require sorted entries.
Status validateRepositoryAccounts(const RepositoryAccounts& doc) {
  if (doc.SchemaVersion != kRepositoryAccountsSchema || !doc.Repositories ||
      doc.Repositories->size() > kMaxRepositoryAccounts) {
    return Fail(readError());
  }
  // Repository names and UUIDs must each be unique, so that one repository cannot lead to two
  // logins.
  std::set<std::string> repos, uuids;
  for (const auto& e : *doc.Repositories) {
    if (!CanonicalRepositoryName(e.Repository) || !validUUID(e.RepositoryUUID) ||
        !ValidateProfileName(e.Profile) || !validRFC3339(e.VerifiedAt)) {
      return Fail(readError());
    }
    // validUUID accepts hex digits of either case, so the UUID is lowered first; otherwise two
    // spellings of one UUID would pass as different repositories.
    std::string uuid = ascii::Lower(e.RepositoryUUID);
    if (repos.contains(e.Repository) || uuids.contains(uuid)) return Fail(readError());
    if (auto s = ValidateIdentityProfile(e.Profile, e.Identity); !s)
      return Fail(readError(s.error()));
    repos.insert(e.Repository);
    uuids.insert(std::move(uuid));
  }
  return {};
}

RepositoryAccountsLoad loadRepositoryAccountsAt(const std::string& path) {
  RepositoryAccountsLoad out{EmptyRepositoryAccounts(), Error()};
  auto failed = [](Error cause) {
    return RepositoryAccountsLoad{EmptyRepositoryAccounts(), readError(std::move(cause))};
  };
  SideFileRead file = readSideFile(path, kMaxRepositoryAccountsFileBytes);
  // No file yet is the normal starting state: an empty document and no error. Other failures to
  // read the file become errors, so that a damaged file is not taken for an empty one.
  if (file.failed == SideFileStep::kLookMissing) return out;
  if (file.failed != SideFileStep::kNone) return failed(file.error);
  if (!json::utf8::Valid(file.bytes.data(), file.bytes.size())) return failed(Error());
  // The strict decoder fills the empty document: absent keys keep their
  // starting value and a top-level null leaves the whole of it.
  RepositoryAccounts doc = EmptyRepositoryAccounts();
  if (auto s = oauthprotocol::StrictDecode(file.bytes, doc); !s) return failed(s.error());
  if (auto s = validateRepositoryAccounts(doc); !s) {
    // Passed on as it is, because validation already returns the read error.
    return RepositoryAccountsLoad{EmptyRepositoryAccounts(), s.error()};
  }
  // Must follow validation, which refuses a document whose list is absent; dereferencing it
  // earlier would be undefined.
  sortEntries(*doc.Repositories);
  out.document = std::move(doc);
  return out;
}

// A path that cannot be worked out is wrapped in the read error here, whereas
// ChangeRepositoryAccount returns the path's own error.
RepositoryAccountsLoad LoadRepositoryAccounts() {
  auto path = RepositoryAccountsPath();
  if (!path) return RepositoryAccountsLoad{EmptyRepositoryAccounts(), readError(path.error())};
  return loadRepositoryAccountsAt(*path);
}

namespace {

// The saved login a new entry names is still the active record the caller
// chose, and every entry it is about to drop as the same repository under
// another name is the one the caller saw.
Status checkRepositoryAccountEntry(const std::string& config_path,
                                   const RepositoryAccounts& expected,
                                   const std::vector<RepositoryAccount>& now,
                                   const RepositoryAccount& entry) {
  // The configuration is read while the caller holds its lock, so a writer that honours the lock
  // cannot alter the login between this check and the replacement.
  auto runtime = loadRuntimeAt(config_path);
  if (!runtime) return Fail(runtime.error());
  auto profile = runtime->V2Profile(entry.Profile);
  // A login with a pending credential generation is refused even if it is active and its identity
  // matches.
  if (!profile || profile->State != "active" || profile->PendingCredentialGeneration != 0 ||
      !(ProfileIdentity(*profile) == entry.Identity)) {
    return Fail(configChanged());
  }
  std::string uuid = ascii::Lower(entry.RepositoryUUID);
  // Covers a renamed repository. If "acme/old" is stored with the UUID now given for "acme/new",
  // saving the new entry drops the old one, so the old one must be present and equal in the
  // document the caller read.
  for (const auto& e : now) {
    if (ascii::Lower(e.RepositoryUUID) != uuid) continue;
    auto seen = expected.Find(e.Repository);
    if (!seen || !(*seen == e)) return Fail(configChanged());
  }
  return {};
}

// The encoded document with the repository's entry replaced by entry (or
// dropped), and any other entry of entry's repository UUID dropped.
Result<std::string> encodeRepositoryAccountsChange(const RepositoryAccounts& current,
                                                   const std::string& repository,
                                                   const std::optional<RepositoryAccount>& entry) {
  RepositoryAccounts next;
  next.SchemaVersion = current.SchemaVersion;
  next.Repositories.emplace();
  // Stays empty when an entry is being forgotten; the loop below then skips the UUID comparison.
  std::string new_uuid = entry ? ascii::Lower(entry->RepositoryUUID) : std::string();
  for (const auto& e : *current.Repositories) {
    // The old entry is dropped by name in both cases, and a replacement is appended after the
    // loop, so adding, replacing and forgetting share one path.
    if (e.Repository == repository) continue;
    if (entry && ascii::Lower(e.RepositoryUUID) == new_uuid) continue;
    next.Repositories->push_back(e);
  }
  if (entry) next.Repositories->push_back(*entry);
  // Also enforces the count: with 1000 entries stored, adding a new repository makes 1001 and is
  // refused, while replacing one keeps 1000 and passes.
  if (auto s = validateRepositoryAccounts(next); !s) return Fail(saveInvalid(s.error()));
  sortEntries(*next.Repositories);
  std::string bytes = encodeCompact(next);
  // The reader decodes at most 64 KiB; a larger document would be written
  // and then make every remembered login unreadable, so it is refused here
  // and the existing file kept.
  if (bytes.size() > kMaxRepositoryAccountsDecodeBytes) return Fail(saveInvalid());
  return bytes;
}

// Stages bytes beside the accounts file and puts them in its place, under
// the locks the caller holds; dir is the folder synced after.
RepositoryAccountChange replaceRepositoryAccountsFile(const Context& ctx, const std::string& dir,
                                                      const std::string& accounts_path,
                                                      const std::string& bytes,
                                                      const ReplaceStep& replace,
                                                      const StoreEnv& env) {
  auto fail = [](Error e) { return RepositoryAccountChange{false, std::move(e)}; };
  // Staged in the same folder because a rename can replace a file in one step only within a single
  // filesystem.
  auto staged = stageSideFile(accounts_path, bytes, kAccountsStagedPrefix, env.ops);
  if (!staged) return fail(staged.error());
  // Cleans up the staged file on the early returns below.
  sys::StagedFileGuard remove_staged(*staged, *env.ops);

  // Loaded once more just before the move, so a file that has become unreadable is reported and
  // not overwritten.
  RepositoryAccountsLoad again = loadRepositoryAccountsAt(accounts_path);
  if (again.error) return fail(again.error);
  // The last point at which a cancel or the time limit stops the change; after the move it can no
  // longer be withdrawn.
  if (Error e = ctx.Err()) return fail(e);
  if (auto s = replace(*staged, accounts_path); !s) return fail(s.error());
  // The staged file has now become the accounts file, so the guard must let go before any later
  // return.
  remove_staged.Release();
  // The new content is already in place when this fails, so changed is true beside the error.
  // Callers must not read the error as "nothing was saved".
  if (auto s = syncDirectory(dir, env); !s) {
    return RepositoryAccountChange{
        true, clierr::ToError(clierr::Wrap("repository_account_save_uncertain", kUncertainMessage,
                                           6, DurabilityUnknown(s.error())))};
  }
  return RepositoryAccountChange{true, Error()};
}

}  // namespace

RepositoryAccountChange changeRepositoryAccountAt(const Context& parent,
                                                  const std::string& config_path,
                                                  const RepositoryAccounts& expected,
                                                  const std::string& repository,
                                                  const std::optional<RepositoryAccount>& entry,
                                                  const ReplaceStep& replace, const StoreEnv& env) {
  auto fail = [](Error e) { return RepositoryAccountChange{false, std::move(e)}; };
  // The entry must name the same repository as the argument: the old entry is looked up and
  // dropped by the argument, while the new one is stored under its own name.
  if (!CanonicalRepositoryName(repository) || (entry && entry->Repository != repository)) {
    return fail(readError());
  }
  // One limit of 5 seconds covers the wait for both locks and the work up to the final check
  // before the move.
  Context ctx = parent.WithTimeout(kChangeTimeout);
  // Cancels the derived context on every return. Declared before the locks, it is destroyed after
  // they have been released.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } release_ctx{ctx};

  const std::string dir = DirName(config_path);
  const std::string accounts_path = JoinPath(dir, kRepositoryAccountsFileName);
  // Both lock paths are examined before either lock is taken, so an unfit accounts lock is refused
  // without making others wait for the configuration lock.
  if (auto s = checkLockFile(config_path + ".lock"); !s) return fail(s.error());
  if (auto s = checkLockFile(accounts_path + ".lock"); !s) return fail(s.error());

  // Configuration lock first, accounts lock second; destruction releases them
  // in the opposite order.
  auto config_lock = lockConfigMutation(ctx, config_path, env);
  if (!config_lock) return fail(config_lock.error());
  auto accounts_lock = lockConfigMutation(ctx, accounts_path, env);
  if (!accounts_lock) return fail(accounts_lock.error());
  // Sets owner-only access on the lock file through its open descriptor, whatever mode it had
  // before.
  if (auto s = env.ops->Chmod(accounts_lock->Fd(), 0600, accounts_path + ".lock"); !s) {
    return fail(s.error());
  }

  // Read only after both locks are held, since a copy read earlier could be out of date by the
  // time they are granted.
  RepositoryAccountsLoad current = loadRepositoryAccountsAt(accounts_path);
  if (current.error) return fail(current.error);
  // Compares optionals, so absent on both sides counts as unchanged. If the caller saw no entry
  // and another process has since added one, the change is refused. Changes to unrelated
  // repositories do not matter here and are kept.
  if (expected.Find(repository) != current.document.Find(repository)) {
    return fail(configChanged());
  }
  if (entry) {
    Status checked =
        checkRepositoryAccountEntry(config_path, expected, *current.document.Repositories, *entry);
    if (!checked) return fail(checked.error());
  } else if (!current.document.Find(repository)) {
    // Forgetting what is not there succeeds without touching the file: changed stays false and
    // there is no error.
    return RepositoryAccountChange{};
  }

  // The whole document is encoded and measured before anything is staged, so a refusal here writes
  // no accounts data.
  auto bytes = encodeRepositoryAccountsChange(current.document, repository, entry);
  if (!bytes) return fail(bytes.error());
  return replaceRepositoryAccountsFile(ctx, dir, accounts_path, *bytes, replace, env);
}

RepositoryAccountChange ChangeRepositoryAccount(const Context& ctx,
                                                const RepositoryAccounts& expected,
                                                const std::string& repository,
                                                const std::optional<RepositoryAccount>& entry) {
  auto path = Path();
  if (!path) return RepositoryAccountChange{false, path.error()};
  // Supplies the real file replacement; the step is a parameter so that a caller of
  // changeRepositoryAccountAt can put another in its place.
  return changeRepositoryAccountAt(
      ctx, *path, expected, repository, entry,
      [](const std::string& from, const std::string& to) { return replaceFile(from, to); });
}

}  // namespace quinda::config
