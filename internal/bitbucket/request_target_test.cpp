/*
 * Checks that RepoPath builds an escaped path below /2.0/repositories or refuses its input, and
 * that WithinRepositoryTarget accepts only paths at or below a pinned repository. The two work on
 * different forms: RepoPath returns an encoded path, while the containment check takes decoded
 * ones. Refusals are read through clierr::Find, so the tests fix the error code, message and exit
 * code as well as the failure itself.
 */
#include "internal/bitbucket/request_target.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clierr/error.hpp"

namespace quinda::bitbucket {
namespace {

TEST(RepoPath, EscapesEachPartAsOneSegment) {
  auto p = RepoPath("acme/my repo", {"src", "a/b.txt"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, "/2.0/repositories/acme/my%20repo/src/a%2Fb.txt");
  EXPECT_EQ(*RepoPath("acme/web"), "/2.0/repositories/acme/web");
  // Only the first two parts of the repository count, so "ignored" does not reach the path.
  EXPECT_EQ(*RepoPath("acme/web/ignored", {"pullrequests", "7"}),
            "/2.0/repositories/acme/web/pullrequests/7");
}

TEST(RepoPath, KeepsTheSegmentCharactersAndEscapesTheRest) {
  EXPECT_EQ(*RepoPath("w/r", {"-_.~$&+:=@"}), "/2.0/repositories/w/r/-_.~$&+:=@");
  // Escaping works on bytes: the two UTF-8 bytes of é become %C3%A9, and a literal "%" becomes
  // %25.
  EXPECT_EQ(*RepoPath("w/r", {";,?%# \xC3\xA9{}"}),
            "/2.0/repositories/w/r/%3B%2C%3F%25%23%20%C3%A9%7B%7D");
  // An empty segment is kept (a directory listing at the root ends in "/").
  EXPECT_EQ(*RepoPath("w/r", {"src", "main", ""}), "/2.0/repositories/w/r/src/main/");
}

TEST(RepoPath, RefusesDotSegmentsThatWouldRetargetTheRequest) {
  // pr comment delete .. .. would otherwise become a DELETE of the repository
  // once a hop removes the dot segments.
  auto p = RepoPath("acme/web", {"pullrequests", "..", "comments", ".."});
  ASSERT_FALSE(p);
  const clierr::Error* rec = clierr::Find(p.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "invalid_path");
  EXPECT_EQ(rec->Message, "path: \"..\" is not a valid path segment");
  EXPECT_EQ(rec->ExitCode, 2);
  EXPECT_FALSE(RepoPath("acme/web", {"pullrequests", "."}));
  // A dot part in the repository has its own code, invalid_repository, where a dot segment gives
  // invalid_path. Either half may be the bad one.
  for (const char* repo : {"../web", "acme/..", "./web", "acme/."}) {
    auto r = RepoPath(repo);
    ASSERT_FALSE(r) << repo;
    EXPECT_EQ(clierr::Find(r.error())->Code, "invalid_repository") << repo;
  }
  // Dots that are part of a name are fine.
  EXPECT_TRUE(RepoPath("acme/web.site", {"...", "a..b"}));
}

TEST(RepoPath, RefusesARepositoryWithoutSlash) {
  auto p = RepoPath("acme");
  ASSERT_FALSE(p);
  EXPECT_EQ(clierr::Find(p.error())->Message, "repository: expected workspace/repository");
}

TEST(WithinRepositoryTarget, Table) {
  const std::string pin = "/2.0/repositories/acme/web";
  struct Case {
    const char* path;
    bool within;
  };
  // "web2" begins with the whole pin and is still outside, so a plain prefix test is not enough:
  // the match must end at a "/" or at the end of the path. "Acme" is outside because case counts.
  for (Case c :
       {Case{"/2.0/repositories/acme/web", true},
        Case{"/2.0/repositories/acme/web/pullrequests/7", true},
        Case{"/2.0/repositories/acme/web/", true}, Case{"/2.0/repositories/acme/web2", false},
        Case{"/2.0/repositories/acme/other/pullrequests", false}, Case{"/2.0/user", false},
        Case{"/2.0/repositories/acme/web/../other", false},
        Case{"/2.0/repositories/acme/web/./pullrequests", false},
        Case{"/2.0/repositories/acme/web/src/a%2Fb", false},
        Case{"/2.0/repositories/Acme/web/pullrequests", false},
        Case{"/2.0/repositories/acme", false}}) {
    EXPECT_EQ(WithinRepositoryTarget(pin, c.path), c.within) << c.path;
  }
}

}  // namespace
}  // namespace quinda::bitbucket
