/*
 * Checks how login and repository are chosen, mostly through tables that pair flags, variables and
 * git remotes with the expected context or error code. Fixtures change the real process
 * environment and working folder, so ProcessState puts them back after each test. Most cases run
 * against FakeGit, a shell script placed first on PATH, while one test uses the real git to
 * confirm its output format. Runtime() supplies three logins with different repository bindings,
 * and the second fixture adds one remembered login for team/app. The tables compare whole
 * contexts, sources included, so a right value from the wrong source also fails.
 */
#include "internal/contextx/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/clierr/error.hpp"
#include "internal/config/testing.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::contextx {
namespace {

using config::ProfileV2;
using config::RepositoryAccount;
using config::RepositoryAccounts;
using config::RuntimeConfig;
using namespace quinda::config::testing;

// Returns the error message in brackets when the error holds no record, so a failed comparison
// shows what went wrong instead of an empty code.
std::string CodeOf(const Error& e) {
  const auto* r = clierr::Find(e);
  return r ? r->Code : "<no record: " + e.Message() + ">";
}

// Saves and restores what resolution reads of the process: the working
// folder, PATH, QUINDA_PROFILE and QUINDA_REPO.
class ProcessState {
 public:
  ProcessState() {
    char buf[4096];
    // Falls back to "/" when the folder can't be read, so the destructor still has a valid path to
    // return to.
    cwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // An unset variable is stored as no value, apart from one that is set but empty, so that the
      // destructor can restore either state exactly.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~ProcessState() {
    (void)::chdir(cwd_.c_str());
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The last two names are not read by resolution. The test of git's environment sets them, so
  // they have to be put back as well.
  static constexpr const char* kNames[] = {"PATH", "QUINDA_PROFILE", "QUINDA_REPO",
                                           "QUINDA_API_TOKEN", "BITBUCKET_BUILD_NUMBER"};
  std::string cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A "git" on PATH that prints the lines of its "remotes" file for exactly
// "git remote -v", and fails when any QUINDA_ or BITBUCKET_ variable
// reached it.
class FakeGit {
 public:
  // Writes the script, makes it executable and puts its folder first on PATH. The script finds
  // "remotes" beside itself through its own path, so it works from any working folder. Its exit
  // codes 97 and 98 make inferRemote report no repository, and a test that expects one then fails.
  FakeGit() {
    // Shell built-ins only, so each run costs one process.
    std::ofstream(dir_ / "git") << "#!/bin/sh\n"
                                   "case \"$(export -p)\" in\n"
                                   "  *'export QUINDA_'*|*'export BITBUCKET_'*)"
                                   " echo leaked >&2; exit 97;;\n"
                                   "esac\n"
                                   "[ \"$#\" -eq 2 ] && [ \"$1\" = remote ] && [ \"$2\" = -v ] "
                                   "|| exit 98\n"
                                   "while IFS= read -r line; do printf '%s\\n' \"$line\"; done"
                                   " < \"${0%/*}/remotes\"\n";
    ::chmod((dir_ / "git").c_str(), 0755);
    // The file must exist even when a test sets no remotes, since the script reads from it.
    Remotes("");
    ::setenv("PATH", (dir_.Path() + ":/usr/bin:/bin").c_str(), 1);
  }
  // Each call replaces the whole list. Lines must end in a newline, because the script's read loop
  // drops an unfinished last line. The stream is a temporary, so the file is written and closed
  // before the function returns.
  void Remotes(const std::string& lines) const { std::ofstream(dir_ / "remotes") << lines; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  testsupport::TempDir dir_;
};

// Member order matters: state_ must save PATH before git_ changes it. Members are destroyed in
// reverse, so the fake goes first and the saved environment returns last.
class ResolveTest : public ::testing::Test {
 protected:
  // Clears values inherited from the shell that runs the tests, which would otherwise take the
  // place of the active profile and the git remotes.
  void SetUp() override {
    ::unsetenv("QUINDA_PROFILE");
    ::unsetenv("QUINDA_REPO");
  }
  ProcessState state_;
  FakeGit git_;
};

TEST(NormalizeRepoTest, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // "ws/repo.git " shows that the suffix is removed before the blanks are trimmed, and
  // "ws/repo.GIT" that it is matched in lower case only. "my ws/my repo" keeps its inner blanks.
  // The refused entries cover a missing part, a part too many and each forbidden character.
  const std::vector<Case> cases = {
      {"ws/repo.git", "ws/repo"},
      {"  ws/repo  ", "ws/repo"},
      {"ws/repo.git ", "ws/repo.git"},
      {"ws/repo.GIT", "ws/repo.GIT"},
      {"WS/Repo", "WS/Repo"},
      {"my ws/my repo", "my ws/my repo"},
      {"ws", nullptr},
      {"ws/", nullptr},
      {"/repo", nullptr},
      {"a/b/c", nullptr},
      {"ws\\x/repo", nullptr},
      {"ws/repo?x", nullptr},
      {"ws/repo#x", nullptr},
      {"user@ws/repo", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeRepo(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(CodeOf(got.error()), "invalid_repository");
      // Every refusal has the same text, whichever rule was broken.
      EXPECT_EQ(got.error().Message(), "repository: expected workspace/repository");
      EXPECT_EQ(clierr::Exit(got.error()), 2);
    }
  }
}

TEST(RepoFromRemoteTest, Table) {
  struct Case {
    const char* address;
    const char* repo;  // nullptr: not a Bitbucket repository
  };
  // The host is case-sensitive in the "git@" form but not in URLs. A user name is accepted with
  // ssh and refused with https. Paths are compared after percent-decoding: "ws%2Fx/repo" turns
  // into three parts and is refused, while "w%20s/repo" becomes "w s/repo". The host must match as
  // a whole, so a longer name that begins with bitbucket.org does not count.
  const std::vector<Case> cases = {
      {"git@bitbucket.org:ws/repo.git", "ws/repo"},
      {"git@BITBUCKET.org:ws/repo.git", nullptr},
      {"ssh://git@bitbucket.org/ws/repo.git", "ws/repo"},
      {"ssh://git@bitbucket.org:22/ws/repo", "ws/repo"},
      {"https://bitbucket.org/ws/repo.git", "ws/repo"},
      {"https://BitBucket.ORG/ws/repo", "ws/repo"},
      {"http://bitbucket.org/ws/repo", "ws/repo"},
      {"git://bitbucket.org/ws/repo.git", "ws/repo"},
      {"https://alice@bitbucket.org/ws/repo.git", nullptr},
      {"https://bitbucket.org/ws/repo/", nullptr},
      {"https://github.com/ws/repo.git", nullptr},
      {"git@github.com:ws/repo.git", nullptr},
      {"https://bitbucket.org.evil.com/ws/repo", nullptr},
      {"/srv/git/ws/repo.git", nullptr},
      {"https://bitbucket.org/ws%2Fx/repo", nullptr},
      {"https://bitbucket.org/w%20s/repo", "w s/repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = repoFromRemote(c.address);
    if (c.repo) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.repo);
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
}

// Uses the installed git in place of the fake, so a change in what "git remote -v" prints would
// show up here.
TEST_F(ResolveTest, RemoteInferenceWithARealGit) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  testsupport::TempDir repo;
  // A failed ASSERT inside the lambda leaves only the lambda. The test goes on, and later
  // expectations may fail as a result.
  auto git = [&](const std::string& args) {
    std::string cmd = "git -C '" + repo.Path() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  git("init -q");
  git("remote add origin https://bitbucket.org/acme/widgets.git");
  git("remote add backup git@bitbucket.org:acme/widgets.git");
  git("remote add mirror https://github.com/acme/widgets.git");
  ASSERT_EQ(::chdir(repo.Path().c_str()), 0);
  // Three remotes give one answer: origin and backup spell the same repository in two ways, and
  // the mirror is not on Bitbucket.
  EXPECT_EQ(inferRemote("").value(), "acme/widgets");

  // A second Bitbucket repository makes the answer ambiguous. The message lists the names in
  // sorted order, not in the order the remotes were added.
  git("remote add fork ssh://git@bitbucket.org/alice/widgets.git");
  auto ambiguous = inferRemote("");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(CodeOf(ambiguous.error()), "ambiguous_repository");
  EXPECT_EQ(ambiguous.error().Message(),
            "multiple Bitbucket repositories found: acme/widgets, alice/widgets; use --repo or "
            "--remote");
  EXPECT_EQ(clierr::Exit(ambiguous.error()), 2);
  // Naming a remote leaves one repository, so the same working copy is no longer ambiguous.
  EXPECT_EQ(inferRemote("fork").value(), "alice/widgets");
  EXPECT_EQ(inferRemote("origin").value(), "acme/widgets");
  // An unknown remote name filters out all lines and gives an empty result, not an error.
  EXPECT_EQ(inferRemote("nosuch").value(), "");
  // Refused for its leading dash before git is looked up or started.
  EXPECT_EQ(CodeOf(inferRemote("--upload-pack=x").error()), "invalid_remote");

  // Outside a working copy git fails, and inference yields nothing.
  testsupport::TempDir plain;
  ASSERT_EQ(::chdir(plain.Path().c_str()), 0);
  EXPECT_EQ(inferRemote("").value(), "");
  // Without git on PATH, the same.
  ::setenv("PATH", plain.Path().c_str(), 1);
  EXPECT_EQ(inferRemote("").value(), "");
}

// QUINDA_REPO is set to an empty value on purpose: the script looks for exported names, so a
// variable must be removed from git's environment even when it holds nothing. The two remote
// lines, for fetch and push, also have to count as one repository.
TEST_F(ResolveTest, GitGetsNoProgramOrBitbucketVariables) {
  git_.Remotes(
      "origin\thttps://bitbucket.org/ws/fake.git (fetch)\n"
      "origin\thttps://bitbucket.org/ws/fake.git (push)\n");
  ::setenv("QUINDA_API_TOKEN", "secret", 1);
  ::setenv("QUINDA_REPO", "", 1);
  ::setenv("BITBUCKET_BUILD_NUMBER", "7", 1);
  // The fake exits 97 when a variable reaches it, which reads as no repository.
  EXPECT_EQ(inferRemote("").value(), "ws/fake");
}

// Empty entries and "." in PATH both stand for the current folder, which here holds a second git
// that reports evil/repo. Getting good/repo shows that the search passed over them and went on to
// the fake's absolute folder.
TEST_F(ResolveTest, GitIsNeverTakenFromARelativePathEntry) {
  testsupport::TempDir cwd;
  ASSERT_EQ(::chdir(cwd.Path().c_str()), 0);
  std::ofstream(cwd / "git")
      << "#!/bin/sh\necho 'origin https://bitbucket.org/evil/repo (fetch)'\n";
  ::chmod((cwd / "git").c_str(), 0755);
  git_.Remotes("origin https://bitbucket.org/good/repo (fetch)\n");
  ::setenv("PATH", ("::.:" + git_.Dir() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(inferRemote("").value(), "good/repo");
}

// "bound" is bound to acme/widgets, "work" has no repository, and "loose"
// has a default repository without a UUID (as a version 1 login may).
RuntimeConfig Runtime() {
  // This login has both a default repository and its UUID, which together make the binding that
  // writes rely on.
  ProfileV2 bound = RepositoryTokenProfile();
  bound.State = "active";
  ProfileV2 work = APITokenProfile();
  // CheckRepositoryAccount accepts no other state, and the builders leave it unset.
  work.State = "active";
  RuntimeConfig rc = config::runtimeFromV2(
      DocumentWith({{"bound", bound}, {"work", work}, {"loose", work}}, "work"));
  // Set on the version 1 view after conversion, so the default has no UUID beside it. The version
  // 2 profile "loose" stays a plain copy of "work".
  rc.Profiles["loose"].DefaultRepo = "acme/loose";
  return rc;
}

// Covers ResolveRuntime without remembered logins. Each case sets both variables and the remotes
// anew, so the cases don't depend on their order.
TEST_F(ResolveTest, RuntimePrecedenceTable) {
  struct Case {
    const char* name;
    Options opts;
    const char* env_profile;  // nullptr: unset
    // Read like env_profile: nullptr unsets the variable, while "" sets it to nothing. Both must
    // behave alike.
    const char* env_repo;
    std::string remotes;
    bool require;
    bool write;
    std::string code;  // empty: success
    // Left empty in the failing cases, where only the code is compared.
    model::Context want;
  };
  const std::string widgets = "origin https://bitbucket.org/acme/widgets.git (fetch)\n";
  // Two Bitbucket repositories, used for the ambiguous cases and for picking one with --remote.
  const std::string two = widgets + "fork https://bitbucket.org/alice/widgets.git (fetch)\n";
  const std::string other = "origin https://bitbucket.org/acme/other.git (fetch)\n";
  using S = std::map<std::string, std::string>;
  // The order of sources shows best where several are present at once. For "bound" with acme/other
  // in git, a read takes acme/other without a UUID, while a write takes acme/widgets from the
  // binding. "loose" has a default but no UUID, so a read may use it and a write may not. Two
  // repositories in git are an error when one is required; when none is required, "bound" falls
  // back to its default.
  const std::vector<Case> cases = {
      {"flags win",
       {"bound", "x/y", ""},
       "work",
       "a/b",
       other,
       true,
       false,
       "",
       {"bound", "x/y", "", S{{"profile", "flag"}, {"repository", "flag"}}}},
      {"environment next",
       {},
       "bound",
       "a/b.git",
       other,
       true,
       false,
       "",
       {"bound", "a/b", "", S{{"profile", "environment"}, {"repository", "environment"}}}},
      {"empty variables count as unset",
       {},
       "",
       "",
       other,
       true,
       false,
       "",
       {"work", "acme/other", "", S{{"profile", "active_profile"}, {"repository", "git_remote"}}}},
      {"git remote before the default",
       {"bound", "", ""},
       nullptr,
       nullptr,
       other,
       true,
       false,
       "",
       {"bound", "acme/other", "", S{{"profile", "flag"}, {"repository", "git_remote"}}}},
      {"bound repository from git carries the uuid",
       {"bound", "", ""},
       nullptr,
       nullptr,
       widgets,
       true,
       false,
       "",
       {"bound", "acme/widgets", kRepoUUID, S{{"profile", "flag"}, {"repository", "git_remote"}}}},
      {"flag naming the binding carries the uuid",
       {"bound", "acme/widgets", ""},
       nullptr,
       nullptr,
       "",
       true,
       false,
       "",
       {"bound", "acme/widgets", kRepoUUID, S{{"profile", "flag"}, {"repository", "flag"}}}},
      {"profile default",
       {"bound", "", ""},
       nullptr,
       nullptr,
       "",
       true,
       false,
       "",
       {"bound", "acme/widgets", kRepoUUID,
        S{{"profile", "flag"}, {"repository", "profile_default"}}}},
      {"default without binding",
       {"loose", "", ""},
       nullptr,
       nullptr,
       "",
       true,
       false,
       "",
       {"loose", "acme/loose", "", S{{"profile", "flag"}, {"repository", "profile_default"}}}},
      {"write takes the binding, not git",
       {"bound", "", ""},
       nullptr,
       nullptr,
       other,
       true,
       true,
       "",
       {"bound", "acme/widgets", kRepoUUID,
        S{{"profile", "flag"}, {"repository", "profile_binding"}}}},
      {"write ignores a default without binding",
       {"loose", "", ""},
       nullptr,
       nullptr,
       other,
       true,
       true,
       "repository_required",
       {}},
      {"write without binding, not required",
       {"loose", "", ""},
       nullptr,
       nullptr,
       other,
       false,
       true,
       "",
       {"loose", "", "", S{{"profile", "flag"}}}},
      {"ambiguous when required",
       {},
       nullptr,
       nullptr,
       two,
       true,
       false,
       "ambiguous_repository",
       {}},
      {"ambiguous when not required",
       {"bound", "", ""},
       nullptr,
       nullptr,
       two,
       false,
       false,
       "",
       {"bound", "acme/widgets", kRepoUUID,
        S{{"profile", "flag"}, {"repository", "profile_default"}}}},
      {"remote option picks one",
       {"", "", "fork"},
       nullptr,
       nullptr,
       two,
       true,
       false,
       "",
       {"work", "alice/widgets", "",
        S{{"profile", "active_profile"}, {"repository", "git_remote"}}}},
      {"nothing found", {}, nullptr, nullptr, "", true, false, "repository_required", {}},
      {"nothing found, not required",
       {},
       nullptr,
       nullptr,
       "",
       false,
       false,
       "",
       {"work", "", "", S{{"profile", "active_profile"}}}},
      {"unknown profile",
       {"ghost", "", ""},
       nullptr,
       nullptr,
       "",
       false,
       false,
       "profile_not_found",
       {}},
      {"bad repository flag",
       {"", "ws", ""},
       nullptr,
       nullptr,
       "",
       true,
       false,
       "invalid_repository",
       {}},
  };
  // Shared by all cases, which is possible because ResolveRuntime takes the configuration as
  // const.
  RuntimeConfig rc = Runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument makes setenv overwrite the value left by the case before.
    c.env_profile ? ::setenv("QUINDA_PROFILE", c.env_profile, 1) : ::unsetenv("QUINDA_PROFILE");
    c.env_repo ? ::setenv("QUINDA_REPO", c.env_repo, 1) : ::unsetenv("QUINDA_REPO");
    git_.Remotes(c.remotes);
    auto got = ResolveRuntime(rc, c.opts, c.require, c.write);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(CodeOf(got.error()), c.code);
      // A failed result holds no context, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Compares the whole source map too, so an extra or missing entry fails. In "nothing found,
    // not required" the map must hold the profile alone.
    EXPECT_EQ(got->Context, c.want);
    // The resolution carries the version 1 view of the login, unchanged.
    EXPECT_EQ(got->Profile, rc.Profiles.at(c.want.profile));
    EXPECT_FALSE(got->RepositoryPreference);
    EXPECT_TRUE(got->Warnings.empty());
  }
}

TEST_F(ResolveTest, ProfileRequiredAndNotFoundMessages) {
  RuntimeConfig rc = Runtime();
  // With no flag, no variable and no active login, there is nothing left to choose from.
  rc.ActiveProfile.clear();
  auto none = ResolveRuntime(rc, {}, false, false);
  EXPECT_EQ(CodeOf(none.error()), "profile_required");
  EXPECT_EQ(none.error().Message(),
            "select a profile with --profile, QUINDA_PROFILE, or auth switch");
  EXPECT_EQ(clierr::Exit(none.error()), 3);
  ::setenv("QUINDA_PROFILE", "ghost", 1);
  // A name that was given but isn't saved gets a different message from no name at all.
  EXPECT_EQ(ResolveRuntime(rc, {}, false, false).error().Message(),
            "profile does not exist: ghost");
  // A stored default that is not canonical is refused.
  rc.Profiles["work"].DefaultRepo = "not canonical";
  // "not canonical" has no slash. With no remotes set, resolution reaches the stored default, and
  // that passes through the same normalization as user input.
  EXPECT_EQ(CodeOf(ResolveRuntime(rc, {"work", "", ""}, true, false).error()),
            "invalid_repository");
}

// Adds one remembered login, "work" for team/app, on top of the configuration from Runtime().
class ResolveWithAccountsTest : public ResolveTest {
 protected:
  RepositoryAccounts Accounts() const {
    // Comes from the same builder that Runtime() uses for "work", so the remembered identity
    // matches the saved login until a test changes it.
    ProfileV2 work = APITokenProfile();
    RepositoryAccounts doc = config::EmptyRepositoryAccounts();
    doc.Repositories->push_back(
        RepositoryAccount{"team/app", "{cccccccc-0000-4000-8000-000000000000}", "work",
                          config::ProfileIdentity(work), "2024-05-06T07:08:09Z"});
    return doc;
  }
  // Not const, so a test can change the active login for its own run.
  RuntimeConfig rc_ = Runtime();
};

// Covers ResolveWithAccounts: who wins between a named login, a remembered one and the active one,
// and when a write may rely on git.
TEST_F(ResolveWithAccountsTest, PrecedenceTable) {
  const std::string app = "origin git@bitbucket.org:team/app.git (fetch)\n";
  const std::string widgets = "origin git@bitbucket.org:acme/widgets.git (fetch)\n";
  const std::string other = "origin git@bitbucket.org:acme/other.git (fetch)\n";
  // Differs from kRepoUUID, so the expected context shows whether the UUID came from the
  // remembered entry or from the profile's binding.
  const std::string pref_uuid = "{cccccccc-0000-4000-8000-000000000000}";
  using S = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Options opts;
    const char* env_profile;
    const char* env_repo;
    std::string remotes;
    bool write;
    std::string code;
    model::Context want;
    // Whether the remembered entry must be returned. It is true even where a flag or variable
    // picked another login, because the entry still belongs to the repository.
    bool preference;
  };
  // The active login must differ from the remembered "work". Otherwise a result of "work" would
  // not show which of the two rules chose it.
  rc_.ActiveProfile = "bound";
  // A write from git passes in two ways. team/app has a remembered login, and its source stays
  // "git_remote"; acme/widgets is the binding of "bound", and its source becomes
  // "profile_binding". acme/other has neither and is refused, as is an unknown profile, which gets
  // the write error and not "profile_not_found". Naming acme/other with --repo makes the same
  // write acceptable. With ambiguous remotes the call fails before a login is chosen at all.
  const std::vector<Case> cases = {
      {"remembered login from the environment's repository",
       {},
       nullptr,
       "team/app",
       "",
       false,
       "",
       {"work", "team/app", pref_uuid,
        S{{"profile", "repository_preference"},
          {"repository", "environment"},
          {"repository_uuid", "repository_preference"}}},
       true},
      {"profile flag beats the remembered login, uuid still remembered",
       {"bound", "team/app", ""},
       nullptr,
       nullptr,
       "",
       false,
       "",
       {"bound", "team/app", pref_uuid,
        S{{"profile", "flag"},
          {"repository", "flag"},
          {"repository_uuid", "repository_preference"}}},
       true},
      {"profile variable beats the remembered login",
       {},
       "bound",
       nullptr,
       app,
       false,
       "",
       {"bound", "team/app", pref_uuid,
        S{{"profile", "environment"},
          {"repository", "git_remote"},
          {"repository_uuid", "repository_preference"}}},
       true},
      {"no remembered login: active profile",
       {},
       nullptr,
       "acme/other",
       "",
       false,
       "",
       {"bound", "acme/other", "", S{{"profile", "active_profile"}, {"repository", "environment"}}},
       false},
      {"write from git with a remembered login",
       {},
       nullptr,
       nullptr,
       app,
       true,
       "",
       {"work", "team/app", pref_uuid,
        S{{"profile", "repository_preference"},
          {"repository", "git_remote"},
          {"repository_uuid", "repository_preference"}}},
       true},
      {"write from git to the bound repository",
       {},
       nullptr,
       nullptr,
       widgets,
       true,
       "",
       {"bound", "acme/widgets", kRepoUUID,
        S{{"profile", "active_profile"}, {"repository", "profile_binding"}}},
       false},
      {"write from git elsewhere",
       {},
       nullptr,
       nullptr,
       other,
       true,
       "explicit_write_context_required",
       {},
       false},
      {"write from git, unknown profile",
       {"ghost", "", ""},
       nullptr,
       nullptr,
       widgets,
       true,
       "explicit_write_context_required",
       {},
       false},
      {"write with --repo is explicit",
       {"", "acme/other", ""},
       nullptr,
       nullptr,
       "",
       true,
       "",
       {"bound", "acme/other", "", S{{"profile", "active_profile"}, {"repository", "flag"}}},
       false},
      {"nothing requested: binding",
       {},
       nullptr,
       nullptr,
       "",
       false,
       "",
       {"bound", "acme/widgets", kRepoUUID,
        S{{"profile", "active_profile"}, {"repository", "profile_default"}}},
       false},
      {"nothing requested, no default",
       {"work", "", ""},
       nullptr,
       nullptr,
       "",
       false,
       "repository_required",
       {},
       false},
      {"ambiguous remotes",
       {},
       nullptr,
       nullptr,
       app + widgets,
       false,
       "ambiguous_repository",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.env_profile ? ::setenv("QUINDA_PROFILE", c.env_profile, 1) : ::unsetenv("QUINDA_PROFILE");
    c.env_repo ? ::setenv("QUINDA_REPO", c.env_repo, 1) : ::unsetenv("QUINDA_REPO");
    git_.Remotes(c.remotes);
    auto got = ResolveWithAccounts(rc_, c.opts, Accounts(), c.write);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(CodeOf(got.error()), c.code);
      // The exit code and full text are checked as well for this error, which tells the user how
      // to make the write explicit.
      if (c.code == "explicit_write_context_required") {
        EXPECT_EQ(clierr::Exit(got.error()), 9);
        EXPECT_EQ(got.error().Message(),
                  "Use --repo for this write, or run quinda context use to remember this "
                  "repository's login.");
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Context, c.want);
    EXPECT_EQ(got->RepositoryPreference.has_value(), c.preference);
    if (c.preference) {
      // The entry must come back whole, not just its UUID.
      EXPECT_EQ(*got->RepositoryPreference, *Accounts().Find("team/app"));
    }
  }
}

// Each case spoils the remembered login in one way and expects an error that says so, rather than
// a quiet switch to the active login.
TEST_F(ResolveWithAccountsTest, RememberedLoginThatCannotBeUsed) {
  ::setenv("QUINDA_REPO", "team/app", 1);
  struct Case {
    const char* name;
    // Edits the version 2 profile only. The version 1 view stays intact, so the error has to come
    // from the check and not from the later profile lookup.
    std::function<void(ProfileV2&)> edit;
    bool remove;
    std::string code;
    int exit_code;
  };
  // The pending generation case keeps the state "active", so a number other than 0 is enough to
  // refuse the login. Only the changed account gives the second code with exit code 6; the login
  // is otherwise in order there.
  const std::vector<Case> cases = {
      {"quarantined", [](ProfileV2& p) { p.State = "quarantined"; }, false,
       "repository_account_unavailable", 3},
      {"reauthorisation required", [](ProfileV2& p) { p.State = "reauthorization_required"; },
       false, "repository_account_unavailable", 3},
      {"no state", [](ProfileV2& p) { p.State = ""; }, false, "repository_account_unavailable", 3},
      {"pending generation", [](ProfileV2& p) { p.PendingCredentialGeneration = 9; }, false,
       "repository_account_unavailable", 3},
      {"gone", [](ProfileV2&) {}, true, "repository_account_unavailable", 3},
      {"another account",
       [](ProfileV2& p) { p.AccountUUID = "{99999999-2222-3333-4444-555555555555}"; }, false,
       "repository_account_changed", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that an edit or deletion doesn't carry over to the next.
    RuntimeConfig rc = Runtime();
    if (c.remove) {
      rc.DeleteProfile("work");
    } else {
      c.edit((*rc.ProfilesV2)["work"]);
    }
    auto got = ResolveWithAccounts(rc, {}, Accounts(), false);
    ASSERT_FALSE(got);
    const auto* r = clierr::Find(got.error());
    // Stops here when there is no record, since r is dereferenced below.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(clierr::Exit(got.error()), c.exit_code);
    EXPECT_EQ(r->Outcome, "not_sent");
    // The commands must name the remembered login and repository, ready to run. They are the same
    // for both codes.
    std::vector<model::RecoveryAction> want = {
        {"check_login", {"quinda", "auth", "doctor", "--profile", "work"}},
        {"choose_login", {"quinda", "context", "use", "work", "--repo", "team/app"}},
        {"forget_choice", {"quinda", "context", "forget", "--repo", "team/app"}},
    };
    EXPECT_EQ(r->Actions, want);
  }
  // A profile given explicitly skips the check of the remembered login.
  RuntimeConfig rc = Runtime();
  (*rc.ProfilesV2)["work"].State = "quarantined";
  // QUINDA_REPO still names team/app here, so the remembered entry is found but its quarantined
  // login isn't used.
  EXPECT_TRUE(ResolveWithAccounts(rc, {"bound", "", ""}, Accounts(), false));
  // A version 1 configuration has no version 2 logins to check against.
  config::Config v1 = config::Default();
  // The login exists by name in this version 1 configuration, which shows that the name alone is
  // not enough for the check.
  v1.Profiles["work"] = rc.Profiles["work"];
  EXPECT_EQ(
      CodeOf(
          CheckRepositoryAccount(config::runtimeFromV1(v1), *Accounts().Find("team/app")).error()),
      "repository_account_unavailable");
}

// Goes down the order step by step, with a git remote present throughout, so each higher source
// has to win against it.
TEST_F(ResolveWithAccountsTest, RequestedRepositorySources) {
  git_.Remotes("origin https://bitbucket.org/team/app (fetch)\n");
  EXPECT_EQ(RequestedRepository({"", "a/b.git", ""}).value().Source, "flag");
  ::setenv("QUINDA_REPO", "c/d", 1);
  auto env = RequestedRepository({});
  EXPECT_EQ(env.value().Repository, "c/d");
  EXPECT_EQ(env.value().Source, "environment");
  ::setenv("QUINDA_REPO", "bad", 1);
  // "bad" has no slash. The call must fail and not fall back to the git remote, which would have
  // given team/app.
  EXPECT_EQ(CodeOf(RequestedRepository({}).error()), "invalid_repository");
  ::unsetenv("QUINDA_REPO");
  // The remote is reached only now that the option is empty and the variable is unset.
  auto git = RequestedRepository({});
  EXPECT_EQ(git.value().Repository, "team/app");
  EXPECT_EQ(git.value().Source, "git_remote");
}

}  // namespace
}  // namespace quinda::contextx
