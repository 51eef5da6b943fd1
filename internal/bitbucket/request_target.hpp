// Repository-scoped API paths, and the check that keeps a pinned client inside
// its repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::bitbucket {

// "/2.0/repositories/" + workspace + "/" + repository + "/" + each segment,
// each escaped as one path segment (so a "/" inside a segment becomes %2F;
// split file paths into their segments instead). repository is
// "workspace/repository"; further "/"-separated parts of it are ignored.
// Refuses a repository without "/" and any part or segment that is "." or
// "..": such a segment would name another resource once a hop removes dot
// segments.
Result<std::string> RepoPath(std::string_view repository,
                             const std::vector<std::string>& segments = {});

// True when the decoded request path lies within the decoded repository path
// pinned: equal to it or below it, compared byte for byte, with no "." or ".."
// part and no "%" (an escape that was sent encoded) anywhere in it.
bool WithinRepositoryTarget(std::string_view pinned, std::string_view decoded_path);

// The refusal of a request that would leave the verified repository:
// "repository_target_changed", exit 4.
Error RepositoryTargetChanged();

}  // namespace quinda::bitbucket
