/*
 * Builds escaped request paths for one repository and checks that a later target still lies under
 * a pinned path. RepoPath and WithinRepositoryTarget both refuse dot segments through DotSegment,
 * and RepositoryTargetChanged supplies the error for a target that has left the repository.
 */
#include "internal/bitbucket/request_target.hpp"

#include "internal/bitbucket/url_values.hpp"
#include "internal/clierr/error.hpp"
#include "internal/security/quote.hpp"

namespace quinda::bitbucket {
namespace {

// URL resolution collapses these segments, so a ".." could move a path into another repository.
bool DotSegment(std::string_view s) {
  return s == "." || s == "..";
}

}  // namespace

Result<std::string> RepoPath(std::string_view repository,
                             const std::vector<std::string>& segments) {
  auto slash = repository.find('/');
  if (slash == std::string_view::npos) {
    return clierr::Fail(clierr::Field("repository", "expected workspace/repository"));
  }
  std::string_view workspace = repository.substr(0, slash);
  std::string_view rest = repository.substr(slash + 1);
  std::string_view repo = rest.substr(0, rest.find('/'));
  if (DotSegment(workspace) || DotSegment(repo)) {
    return clierr::Fail(clierr::Field("repository", "expected workspace/repository"));
  }
  std::string out =
      "/2.0/repositories/" + EscapePathSegment(workspace) + "/" + EscapePathSegment(repo);
  for (const std::string& seg : segments) {
    if (DotSegment(seg)) {
      return clierr::Fail(
          clierr::Field("path", security::Quote(seg) + " is not a valid path segment"));
    }
    out += '/';  // not "/" + ...: GCC 12 at -O3 flags that with a false -Wrestrict
    out += EscapePathSegment(seg);
  }
  return out;
}

bool WithinRepositoryTarget(std::string_view pinned, std::string_view path) {
  // The character after the prefix must be a slash; otherwise a pinned ".../acme/web" would also
  // accept ".../acme/website".
  bool within =
      path == pinned || (path.size() > pinned.size() && path.substr(0, pinned.size()) == pinned &&
                         path[pinned.size()] == '/');
  if (!within) return false;
  std::string_view rest = path;
  while (true) {
    std::string_view part = rest.substr(0, rest.find('/'));
    // Any percent sign is refused, since "%2e%2e" could later decode to "..".
    if (DotSegment(part) || part.find('%') != std::string_view::npos) return false;
    // The last part has no slash after it to skip.
    if (part.size() == rest.size()) break;
    rest.remove_prefix(part.size() + 1);
  }
  return true;
}

Error RepositoryTargetChanged() {
  return clierr::ToError(clierr::New(
      "repository_target_changed",
      "Bitbucket's continuation or redirect left the verified repository. No request was sent "
      "to that target; restart the read with the intended repository.",
      4));
}

}  // namespace quinda::bitbucket
