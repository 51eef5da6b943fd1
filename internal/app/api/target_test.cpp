/*
 * Covers the three steps that guard a mutating API call: classifying the path, opening a session
 * for the target, and comparing a freshly read UUID. Classification is tested as a plain function.
 * The session and UUID tests share a fixture whose opener records what it was asked for and whose
 * Bitbucket answers are canned, so they can check the requested options as well as the result.
 */
#include "internal/app/api/target.hpp"

#include <gtest/gtest.h>

#include "internal/app/api/testing.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

// Gives the default Failure on success, so an unexpected success shows as a mismatch with the
// expected code.
template <class T>
Failure failureOf(const Result<T>& r) {
  if (r) return {};
  return FailureOf(Status(Fail(r.error())));
}

// The rows pair near misses: POST to `repositories/ws/new` creates, while PUT to the same path or
// POST one segment deeper does not. Teams and snippets classify as workspaces, and `%7Babc%7D`
// comes back decoded as `{abc}`.
TEST(ClassifyTarget, KindsOwnersAndCreation) {
  struct Case {
    const char* method;
    const char* path;
    apiMutationTarget want;
  } cases[] = {
      {"DELETE", "/2.0/repositories/ws/repo", {"repository", "ws", "ws/repo", false, false}},
      {"POST", "/2.0/repositories/ws/new", {"repository", "ws", "ws/new", true, false}},
      {"PUT", "/2.0/repositories/ws/new", {"repository", "ws", "ws/new", false, false}},
      {"POST", "/2.0/repositories/ws/r/pullrequests", {"repository", "ws", "ws/r", false, false}},
      {"PUT", "/2.0/workspaces/ws/hooks/1", {"workspace", "ws", "", false, false}},
      {"PUT", "/2.0/teams/t/x", {"workspace", "t", "", false, false}},
      {"DELETE", "/2.0/snippets/ws/id", {"workspace", "ws", "", false, false}},
      {"PUT", "/2.0/users/%7Babc%7D/ssh-keys/1", {"user", "{abc}", "", false, false}},
  };
  for (const auto& c : cases) {
    auto got = classifyAPIMutationTarget(c.method, c.path, true);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->kind, c.want.kind) << c.path;
    EXPECT_EQ(got->owner, c.want.owner) << c.path;
    EXPECT_EQ(got->repository, c.want.repository) << c.path;
    EXPECT_EQ(got->creation, c.want.creation) << c.path;
  }
  // The same path would be refused as a mutation, since `anything` is a single segment. With
  // mutation false it is not examined.
  auto none = classifyAPIMutationTarget("GET", "/2.0/anything", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, "");
}

// Separates two refusals: a path whose shape names no known target, and a known shape with a bad
// segment.
TEST(ClassifyTarget, Refusals) {
  const Failure unverifiable{"mutation_target_unverifiable",
                             "mutation target cannot be verified from the request path", 9};
  const Failure badSegment{"invalid_path", "path: mutation target contains an invalid path segment",
                           2};
  // The bad segments are an encoded slash, an empty one and a broken escape. In the last row
  // `?x=1` stays part of the third segment, so the slug decodes but repository normalisation
  // rejects it.
  struct Case {
    const char* path;
    Failure want;
  } cases[] = {
      {"/2.0/snippets", unverifiable},
      {"/2.0/addon", unverifiable},
      {"/1.0/repositories/ws/repo", unverifiable},
      {"/2.0/repositories/ws", unverifiable},
      {"/2.0/hooks/ws/x", unverifiable},
      {"/2.0/workspaces/a%2Fb/hooks", badSegment},
      {"/2.0/workspaces//hooks", badSegment},
      {"/2.0/workspaces/%zz/hooks", badSegment},
      {"/2.0/repositories/ws/repo?x=1",
       {"invalid_repository", "repository: expected workspace/repository", 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(classifyAPIMutationTarget("DELETE", c.path, true)), c.want) << c.path;
  }
}

class TargetSessionTest : public ::testing::Test {
 protected:
  App& app() { return *h_.t.app; }
  // Goes through the recording opener, so a test can read afterwards which options apiSession
  // chose.
  Result<Session> Open(apiMutationTarget target) {
    return apiSession(app(), h_.sessions.Opener(), Context::Background(), target);
  }
  testing::apiHarness h_;
};

// The profile is passed on but the remote is not, although both are set: the path already decides
// the repository.
TEST_F(TargetSessionTest, RepositoryTargetIsSelectedForItsRepository) {
  app().Profile = "work";
  app().Remote = "origin";
  // The opener writes these while opening, which is why the text is expected on the error stream
  // below.
  h_.sessions.warnings = {"remembered login differs"};
  auto s = Open({"repository", "ws", "ws/repo", false, false});
  ASSERT_TRUE(s);
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  const auto& req = h_.sessions.opened[0];
  EXPECT_EQ(req.Options.Profile, "work");
  EXPECT_EQ(req.Options.Repository, "ws/repo");
  EXPECT_EQ(req.Options.Remote, "");
  EXPECT_TRUE(req.repositoryRequired);
  EXPECT_TRUE(req.write);
  EXPECT_EQ(h_.Err(), "Warning: remembered login differs\n");

  // Same target with read set: the repository stays pinned, but the opener is not asked for write
  // access.
  Open({"repository", "ws", "ws/repo", false, true});
  EXPECT_FALSE(h_.sessions.opened.back().write);  // a pinned read is no write
}

// The first two refusals come from --repo and happen before the opener is called. The third needs
// an opened session, whose repository is then compared with the target.
TEST_F(TargetSessionTest, ContextMismatches) {
  app().Repo = "ws/other";
  EXPECT_EQ(failureOf(Open({"repository", "ws", "ws/repo", false, false})),
            (Failure{"api_target_context_mismatch",
                     "--repo does not match the actual API request target", 6}));
  EXPECT_EQ(failureOf(Open({"workspace", "ws", "", false, false})),
            (Failure{"api_target_context_mismatch",
                     "--repo cannot authorize a workspace, user, or not-yet-created repository "
                     "target",
                     6}));
  EXPECT_TRUE(h_.sessions.opened.empty());  // refused before any session

  // --repo has to be cleared, or the earlier check would refuse first. The override makes the
  // opener report a different repository than requested.
  app().Repo.clear();
  h_.sessions.repositoryOverride = "ws/elsewhere";
  EXPECT_EQ(
      failureOf(Open({"repository", "ws", "ws/repo", false, false})),
      (Failure{"api_target_context_mismatch",
               "verified repository context does not match the universal API request target", 6}));
}

// Here the remote is passed on, unlike for a pinned repository, and no repository is required of
// the opener.
TEST_F(TargetSessionTest, NonRepositoryTargetsDropTheRepositoryFromTheContext) {
  app().Profile = "work";
  app().Remote = "origin";
  auto s = Open({"workspace", "ws", "", false, false});
  ASSERT_TRUE(s);
  const auto& req = h_.sessions.opened[0];
  EXPECT_EQ(req.Options.Remote, "origin");
  EXPECT_FALSE(req.repositoryRequired);
  // The repository and its sources are removed together, while unrelated sources such as the
  // profile survive.
  EXPECT_EQ(s->Context.repository, "");
  EXPECT_EQ(s->Context.sources.count("repository"), 0u);
  EXPECT_EQ(s->Context.sources.count("repository_uuid"), 0u);
  EXPECT_EQ(s->Context.sources.at("profile"), "flag");
}

TEST_F(TargetSessionTest, VerifyReadsTheFreshUUID) {
  // The stored UUIDs include their braces, which the mismatch cases below depend on. The user path
  // is registered in its encoded form, as the code requests it.
  h_.bitbucket.OnJSON("GET", "/2.0/workspaces/ws", R"({"uuid":"{ws-uuid}","slug":"ws"})");
  h_.bitbucket.OnJSON("GET", "/2.0/users/%7Bu%7D", R"({"uuid":"{u}"})");
  // An empty target gives an ordinary session without a mark, used as the starting point for the
  // cases.
  auto s = Open({});
  ASSERT_TRUE(s);
  // `ws-uuid` without braces and `{WS-UUID}` in capitals both fail against `{ws-uuid}`. The
  // creation row that states just the target UUID also fails, because creation looks at the parent
  // UUID.
  struct Case {
    apiMutationTarget target;
    std::string parent, expected;
    Failure want;
  } cases[] = {
      {{"workspace", "ws"},
       "",
       "",
       {"invalid_expected-target-uuid",
        "expected-target-uuid: is required for workspace-scoped mutations", 2}},
      {{"user", "{u}"},
       "",
       "",
       {"invalid_expected-target-uuid",
        "expected-target-uuid: is required for user-scoped mutations", 2}},
      {{"repository", "ws", "ws/new", true},
       "",
       "{ws-uuid}",
       {"invalid_expected-parent-uuid",
        "expected-parent-uuid: is required when creating a repository", 2}},
      {{"workspace", "ws"},
       "",
       "ws-uuid",
       {"api_target_uuid_mismatch", "fresh mutation target UUID does not match the expected UUID",
        6}},
      {{"workspace", "ws"},
       "",
       "{WS-UUID}",
       {"api_target_uuid_mismatch", "fresh mutation target UUID does not match the expected UUID",
        6}},
      {{"workspace", "ws"}, "", "{ws-uuid}", {}},
      {{"user", "{u}"}, "", "{u}", {}},
      {{"repository", "ws", "ws/new", true}, "{ws-uuid}", "", {}},
      {{"repository", "ws", "ws/repo", false}, "", "", {}},
  };
  for (const auto& c : cases) {
    // Works on a copy, so a mark set by one case cannot make a later one look verified.
    Session copy = *s;
    EXPECT_EQ(FailureOf(verifyAPIMutationTarget(Context::Background(), copy, c.parent, c.expected,
                                                c.target)),
              c.want)
        << c.target.kind << " " << c.expected;
    bool marked = copy.Context.sources.count("mutation_target_uuid") > 0;
    // An existing repository succeeds without a UUID read, so success alone does not mean the mark
    // is present.
    bool checked = c.target.kind != "repository" || c.target.creation;
    EXPECT_EQ(marked, c.want.code.empty() && checked) << c.target.kind;
  }
  // Creation is the one repository kind that is verified (through its workspace).
  Session created = *s;
  ASSERT_TRUE(verifyAPIMutationTarget(Context::Background(), created, "{ws-uuid}", "",
                                      {"repository", "ws", "ws/new", true}));
  EXPECT_EQ(created.Context.sources.at("mutation_target_uuid"), "bitbucket_verified");
}

}  // namespace
}  // namespace quinda::app
