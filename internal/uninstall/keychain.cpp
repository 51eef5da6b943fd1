/*
 * Finds out which of the user's keychains hold items of the service by running the keychain tool
 * and reading its text output. configuredKeychains turns the quoted lines into a sorted list of
 * paths; inspectKeychains opens each file, asks lookupService about it and checks that the path
 * still names the opened file. At the end it reads the list again and rechecks the files it kept
 * open, so a change noticed on the way makes the result incomplete. The tool is reached through a
 * securityRunner, so tests can put their own in its place.
 */
#include "internal/uninstall/keychain.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/ascii.hpp"
#include "internal/uninstall/checked_access.hpp"
#include "internal/uninstall/errors.hpp"

namespace quinda::uninstall {

void metadataBuffer::Write(std::string_view bytes) {
  // Cannot wrap below zero, because an append never takes more than the room left. With 65000
  // bytes held, room is 536, so a write of 1000 keeps its first 536 bytes and sets exceeded_.
  size_t room = kToolOutputCap - bytes_.size();
  if (bytes.size() > room) {
    exceeded_ = true;
    bytes = bytes.substr(0, room);
  }
  bytes_.append(bytes);
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The returned views point into the caller's text, which must outlive them. Blank lines are
// dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  text = trim(text);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On the last line nl is npos, and substr then takes all that is left.
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

namespace detail {

std::optional<std::string> keychainPathLine(std::string_view line) {
  line = trim(line);
  // The length check comes first because a lone quote would count as both the opening and the
  // closing one.
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  std::string value;
  for (size_t i = 1; i + 1 < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      // A backslash just before the closing quote has nothing to escape: in "/a\" the size is 5
      // and the backslash sits at 3, so 3 + 2 reaches the size and the line is refused.
      if (i + 2 >= line.size()) return std::nullopt;
      c = line[++i];
    }
    value.push_back(c);
  }
  // Checked on the unescaped value, so the length limit counts the bytes of the path and not its
  // quotes or backslashes.
  if (value.empty() || value[0] != '/' || value.size() > kMaxKeychainPath ||
      hasControlCharacter(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace detail

Result<std::vector<std::string>> configuredKeychains(const Context& ctx,
                                                     const securityRunner& run) {
  std::vector<std::string> paths;
  for (const char* query : {"list-keychains", "default-keychain"}) {
    toolRun r = run(ctx, {query, "-d", "user"});
    if (r.error || r.exit != 0) return Fail("keychain list unavailable");
    if (std::string_view(query) == "default-keychain" && trim(r.out).empty()) {
      return Fail("default keychain uninspected");
    }
    for (std::string_view line : lines(r.out)) {
      auto value = detail::keychainPathLine(line);
      // One unreadable line fails the whole list, since skipping it would hide a keychain from the
      // inspection.
      if (!value) return Fail("invalid keychain path");
      char resolved[PATH_MAX];
      // A path that realpath cannot resolve, such as a missing file, stays in the list in its
      // cleaned form, so that inspectKeychains reports it as unknown.
      std::string path = ::realpath(value->c_str(), resolved) != nullptr ? std::string(resolved)
                                                                         : cleanPath(*value);
      // The default keychain may also be in the search list, and two links may lead to one file;
      // each resolved path is kept once.
      if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
      paths.push_back(std::move(path));
      if (paths.size() > kMaxKeychains) return Fail("keychain inventory exceeds limit");
    }
  }
  // The fixed order lets inspectKeychains compare two listings with a plain !=.
  std::sort(paths.begin(), paths.end());
  return paths;
}

lookupOutcome lookupService(const Context& ctx, const securityRunner& run,
                            const std::string& keychain) {
  toolRun r = run(ctx, {"find-generic-password", "-s", std::string(kKeychainService), keychain});
  if (r.error) return lookupOutcome::failed;
  if (r.exit == 0) return lookupOutcome::found;
  // Absence needs both the exit code and the exact message; another failure with the same code
  // must not pass for an empty keychain.
  if (r.exit == kNotFoundExit && trim(r.err) == kNotFoundText) return lookupOutcome::notFound;
  return lookupOutcome::failed;
}

CredentialResult inspectKeychains(const Context& parent, const securityRunner& run) {
  // One deadline covers both listings and all lookups together.
  Context ctx = parent.WithTimeout(kInspectionLimit);
  CredentialResult result{{}, false, "keychain_list_unavailable"};
  auto list = configuredKeychains(ctx, run);
  if (!list) return result;
  result.complete = true;
  result.reason = "inspected";
  // Keyed by the index in result.stores. Holding the files open until the end lets the last loop
  // compare each path with the file that was inspected.
  std::map<size_t, Opened> kept;
  for (const std::string& path : *list) {
    CredentialStore store{path, "unknown", "keychain_unavailable"};
    auto opened = checkedOpen(path);
    if (opened && opened->identity.IsRegular()) {
      lookupOutcome found = lookupService(ctx, run, path);
      // Checked after the lookup, because the tool opens the keychain by path; if the path no
      // longer names the opened file, the answer is discarded and the store stays unknown.
      bool same = static_cast<bool>(verifySnapshot(path, opened->fd.Get(), opened->identity));
      if (same && found == lookupOutcome::found) store = {path, "present", "namespace_present"};
      if (same && found == lookupOutcome::notFound) store = {path, "absent", "namespace_absent"};
      kept.emplace(result.stores.size(), std::move(*opened));
    }
    if (store.state == "unknown") {
      result.complete = false;
      result.reason = "keychain_unavailable";
    }
    result.stores.push_back(std::move(store));
  }
  auto again = configuredKeychains(ctx, run);
  if (!again || *again != *list) {
    result.complete = false;
    result.reason = "keychain_list_changed";
  }
  for (auto& [i, opened] : kept) {
    CredentialStore& store = result.stores[i];
    // Runs after the second listing, so a changed file also withdraws an earlier "present" or
    // "absent", and its reason replaces the one set before.
    if (!verifySnapshot(store.path, opened.fd.Get(), opened.identity)) {
      store.state = "unknown";
      store.reason = "keychain_changed";
      result.complete = false;
      result.reason = "keychain_changed";
    }
  }
  return result;
}

bool KeychainsOutOfReach(const CredentialResult& result) {
  // Only a failed first listing leaves this reason. If the second one fails, the reason is
  // "keychain_list_changed" and this gives false.
  return !result.complete && result.reason == "keychain_list_unavailable" && result.stores.empty();
}

CredentialResult InspectKeychains(const Context& ctx) {
  return inspectKeychains(ctx, runSecurity);
}

}  // namespace quinda::uninstall
