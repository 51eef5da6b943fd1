/*
 * Ties a mutating API call to the thing it really changes, so that flags or a remembered context
 * cannot stand in for it. The path is first classified into a target, then a session is opened for
 * that target, and last the target's UUID is read and compared with the caller's. An existing
 * repository is checked while its session is opened; the other kinds are checked by the UUID read.
 * The target struct carries the decision from step to step, and an empty kind switches the checks
 * off.
 */
#include "internal/app/api/target.hpp"

#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/base/ascii.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/clierr/error.hpp"
#include "internal/contextx/resolve.hpp"

namespace quinda::app {
namespace {

Error unverifiable(const char* message) {
  return clierr::ToError(clierr::New("mutation_target_unverifiable", message, 9));
}

Error contextMismatch(const char* message) {
  return clierr::ToError(clierr::New("api_target_context_mismatch", message, 6));
}

// The slash test runs after decoding, so `a%2Fb` is refused. Otherwise a decoded slash would shift
// the border between owner and slug when the two are joined with `/`.
Result<std::string> decodeSegment(std::string_view segment) {
  auto decoded = bitbucket::UnescapePathSegment(segment);
  if (!decoded || decoded->empty() || decoded->find('/') != std::string::npos) {
    return clierr::Fail(clierr::Field("path", "mutation target contains an invalid path segment"));
  }
  return std::move(*decoded);
}

// Names just the field the comparison needs from the user or workspace response.
struct uuidRecord {
  std::string uuid;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &uuidRecord::uuid));
  }
};

}  // namespace

Result<apiMutationTarget> classifyAPIMutationTarget(std::string_view method, std::string_view path,
                                                    bool mutation) {
  apiMutationTarget target;
  // Without a mutation the path is not looked at, so even an unknown path succeeds with an empty
  // kind.
  if (!mutation) return target;
  std::string_view rest = path;
  // Another prefix stays in place: `/1.0/repositories/ws/repo` then starts with an empty segment,
  // matches no known collection and is refused.
  if (rest.rfind("/2.0/", 0) == 0) rest.remove_prefix(5);
  std::vector<std::string_view> segments = ascii::Split(rest, '/');
  if (segments.size() < 2) {
    return Fail(unverifiable("mutation target cannot be verified from the request path"));
  }
  // The first segment is compared undecoded, so a percent-encoded spelling of a collection name
  // ends in the refusal below.
  std::string_view first = segments[0];
  if (first == "workspaces" || first == "teams" || first == "snippets" || first == "users") {
    auto owner = decodeSegment(segments[1]);
    if (!owner) return Fail(owner.error());
    target.kind = first == "users" ? "user" : "workspace";
    target.owner = std::move(*owner);
    return target;
  }
  // `/2.0/repositories/ws` has two segments and names no repository, so it falls through to the
  // refusal.
  if (first == "repositories" && segments.size() >= 3) {
    auto owner = decodeSegment(segments[1]);
    if (!owner) return Fail(owner.error());
    auto slug = decodeSegment(segments[2]);
    if (!slug) return Fail(slug.error());
    // Later comparisons with --repo and the session context use this normalised form, while owner
    // keeps the decoded spelling.
    auto repository = contextx::NormalizeRepo(*owner + "/" + *slug);
    if (!repository) return Fail(repository.error());
    target.kind = "repository";
    target.owner = std::move(*owner);
    target.repository = std::move(*repository);
    // Three segments mean the path ends at the repository itself. POST to
    // `repositories/ws/r/pullrequests` has four and acts on an existing repository.
    target.creation = method == "POST" && segments.size() == 3;
    return target;
  }
  return Fail(unverifiable("mutation target cannot be verified from the request path"));
}

Result<Session> apiSession(App& app, const sessionOpener& open, const Context& ctx,
                           const apiMutationTarget& target) {
  if (!open) {
    return Fail(missingDependency("the session opener"));
  }
  contextx::Options ordinary{app.Profile, app.Repo, app.Remote};
  if (target.kind.empty()) {
    auto session = open(ctx, ordinary, false, false, sessionOptions{});
    if (!session) return Fail(session.error());
    return session;
  }
  if (target.kind == "repository" && !target.creation) {
    // Tested before the opener runs, so a conflicting --repo opens no session.
    if (!app.Repo.empty() && app.Repo != target.repository) {
      return Fail(contextMismatch("--repo does not match the actual API request target"));
    }
    // The target's repository replaces --repo and the remote is left empty, so the path alone
    // selects the repository; the profile still applies. The two flags passed to the opener are
    // repository required and write.
    contextx::Options pinned{app.Profile, target.repository, ""};
    auto session = open(ctx, pinned, true, !target.read, sessionOptions{});
    if (!session) return Fail(session.error());
    // The opener's answer is compared again, because the session may have resolved to a different
    // repository than the one asked for.
    if (session->Context.repository != target.repository) {
      return Fail(contextMismatch(
          "verified repository context does not match the universal API request target"));
    }
    return session;
  }
  // A repository named by flag says nothing about these targets, so it is refused rather than
  // ignored.
  if (!app.Repo.empty()) {
    return Fail(contextMismatch(
        "--repo cannot authorize a workspace, user, or not-yet-created repository target"));
  }
  auto session = open(ctx, ordinary, false, false, sessionOptions{});
  if (!session) return Fail(session.error());
  // The result must not name a repository the request does not act on.
  session->Context.repository.clear();
  session->Context.repository_uuid.clear();
  session->Context.sources.erase("repository");
  session->Context.sources.erase("repository_uuid");
  return session;
}

Status verifyAPIMutationTarget(const Context& ctx, Session& session,
                               const std::string& expectedParentUUID,
                               const std::string& expectedTargetUUID,
                               const apiMutationTarget& target) {
  // An existing repository was already matched by apiSession, so no request is made and no mark is
  // set.
  if (target.kind.empty() || (target.kind == "repository" && !target.creation)) return {};
  std::string path, expected;
  if (target.kind == "user") {
    if (expectedTargetUUID.empty()) {
      return clierr::Fail(
          clierr::Field("expected-target-uuid", "is required for user-scoped mutations"));
    }
    // The owner was decoded during classification and has to be encoded again: `{abc}` becomes
    // `%7Babc%7D`.
    path = "/2.0/users/" + bitbucket::EscapePathSegment(target.owner);
    expected = expectedTargetUUID;
  } else if (target.kind == "workspace") {
    if (expectedTargetUUID.empty()) {
      return clierr::Fail(
          clierr::Field("expected-target-uuid", "is required for workspace-scoped mutations"));
    }
    path = "/2.0/workspaces/" + bitbucket::EscapePathSegment(target.owner);
    expected = expectedTargetUUID;
  } else if (target.kind == "repository" && target.creation) {
    // A repository that is yet to be created has no UUID to compare, so its workspace is checked
    // against the parent UUID instead.
    if (expectedParentUUID.empty()) {
      return clierr::Fail(
          clierr::Field("expected-parent-uuid", "is required when creating a repository"));
    }
    path = "/2.0/workspaces/" + bitbucket::EscapePathSegment(target.owner);
    expected = expectedParentUUID;
  } else {
    return Fail(unverifiable("mutation target cannot be verified"));
  }
  if (!session.Client) return Fail(Error::Msg("session has no Bitbucket client"));
  uuidRecord fresh;
  auto read =
      session.Client->JSON(ctx, "GET", path, {}, false, std::nullopt, bitbucket::Into(fresh));
  if (!read) return Fail(read.error());
  // The comparison is exact, so the braces and letter case of the expected UUID matter.
  if (fresh.uuid.empty() || fresh.uuid != expected) {
    return clierr::Fail(clierr::New("api_target_uuid_mismatch",
                                    "fresh mutation target UUID does not match the expected UUID",
                                    6));
  }
  // Set after the match, so a failed check leaves the sources as they were.
  session.Context.sources["mutation_target_uuid"] = "bitbucket_verified";
  return {};
}

}  // namespace quinda::app
