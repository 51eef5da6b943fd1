/*
 * Checks how the browser opener is started by letting a small shell script take the opener's
 * place. The script, found through PATH, writes its arguments and environment to files that the
 * test reads back. ScopedEnv changes this process's variables for the test and restores them
 * afterwards. Because openURL returns without waiting, the test polls for the script's last file
 * before it reads anything.
 */
#include "internal/auth/browser_opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/deadline.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::auth {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty list, because the first getline already fails.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets variables of this process for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Undone in reverse so that a name set twice ends at its first value: going from a to b to c
    // saves a, then b, and restores b, then a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(BrowserOpener, RunsThePlatformOpenerFromThePathWithAStrippedEnvironment) {
  testsupport::TempDir dir("quinda-opener");
  // Bears the platform opener's own name, and its folder goes to the front of PATH, so it is found
  // before a real opener.
  const std::string script = dir.Sub(browserOpenerCommand());
  {
    std::ofstream out(script);
    // The environment goes to a temporary name and is renamed last. Once env exists, both it and
    // args are complete, so waiting for that one file is enough.
    out << "#!/bin/sh\n"
           "env > \"$OPENER_OUT/env.tmp\"\n"
           "printf '%s\\n' \"$#\" \"$@\" > \"$OPENER_OUT/args\"\n"
           "mv \"$OPENER_OUT/env.tmp\" \"$OPENER_OUT/env\"\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  ScopedEnv env;
  env.Set("PATH", dir.Path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  env.Set("OPENER_OUT", dir.Path());
  env.Set("QUINDA_OAUTH_ACCESS_TOKEN", "secret-access");
  env.Set("QUINDA_PROFILE", "work");
  env.Set("BITBUCKET_TOKEN", "secret-bb");
  env.Set("KEEP_ME", "yes");

  // The ampersand and the space would split or cut the address if a shell handled it; the script
  // must count one argument and receive it unchanged.
  const std::string url = "https://bitbucket.org/site/oauth2/authorize?client_id=a&state=b c";
  ASSERT_TRUE(openURL(url));
  // Not waited for: the file appears when the opener has run.
  (void)testsupport::Eventually([&] { return std::ifstream(dir.Sub("env")).good(); },
                                std::chrono::seconds(5), 10ms);
  EXPECT_THAT(readLines(dir.Sub("args")), ElementsAre("1", url));
  auto seen = readLines(dir.Sub("env"));
  EXPECT_THAT(seen, Contains("KEEP_ME=yes"));
  for (const auto& line : seen) {
    EXPECT_THAT(line, Not(HasSubstr("QUINDA_")));
    EXPECT_THAT(line, Not(HasSubstr("BITBUCKET_")));
    // Looks for the values as well as the names, so a secret passed on under another variable name
    // is also caught.
    EXPECT_THAT(line, Not(HasSubstr("secret-")));
  }
}

TEST(BrowserOpener, AMissingOpenerIsAStartFailure) {
  auto started =
      openURLWith("quinda-test-no-such-opener", "https://example.com", {"PATH=/nonexistent"});
  ASSERT_FALSE(started);
  // The message must name the command, so the user can tell which program could not be started.
  EXPECT_THAT(started.error().Message(), HasSubstr("quinda-test-no-such-opener"));
}

}  // namespace
}  // namespace quinda::auth
