// The target an `api call` or `api request` acts on, taken from its path
// before the request is sent: a repository, a workspace or a user. The
// session is opened for that target, and a workspace, user or repository
// creation target is compared with the UUID the caller states.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/session/session.hpp"
#include "internal/base/error.hpp"

namespace quinda::app {

class App;

struct apiMutationTarget {
  std::string kind;        // "repository", "workspace", "user", or empty for no target
  std::string owner;       // the decoded second segment
  std::string repository;  // kind "repository": normalised "workspace/repository"
  bool creation = false;   // POST of exactly /2.0/repositories/{workspace}/{repository}
  bool read = false;       // a read pinned to its repository, set by the engine
};

// The target a path names; no target when mutation is false.
Result<apiMutationTarget> classifyAPIMutationTarget(std::string_view method, std::string_view path,
                                                    bool mutation);

// Opens the session for the target with the App's --profile, --repo and
// --remote (the opener writes the selection warnings).
Result<Session> apiSession(App& app, const sessionOpener& open, const Context& ctx,
                           const apiMutationTarget& target);

// Checks a workspace, user or creation target against a fresh read of its
// UUID; on success marks "mutation_target_uuid" as "bitbucket_verified".
Status verifyAPIMutationTarget(const Context& ctx, Session& session,
                               const std::string& expectedParentUUID,
                               const std::string& expectedTargetUUID,
                               const apiMutationTarget& target);

}  // namespace quinda::app
