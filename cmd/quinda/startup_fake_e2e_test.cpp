// Which shared libraries the built program maps: the HTTP stack, the keyring
// and the crypto library are opened only by the commands that use them, so
// the local commands start without them (the dynamic loader's own trace
// tells), while a request still loads and uses them. A program built with its
// C++ runtime inside maps no C++ library at all.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

const char* const kDeferred[] = {"libcurl", "libsecret", "libglib", "libcrypto"};
const char* const kRuntime[] = {"libstdc++", "libfmt", "libyaml-cpp", "libgcc_s"};

class StartupLibraries : public FakeE2ETest {
 protected:
  // Runs the program with the loader tracing the files it opens; gives the
  // libraries named in the trace that are among kDeferred.
  std::vector<std::string> Deferred(std::vector<std::string> args, EnvOverrides extra = {},
                                    RunResult* out = nullptr) {
    const std::string dir = bed_->Home() + "/ld-trace";
    ::mkdir(dir.c_str(), 0700);
    extra["LD_DEBUG"] = "files";
    extra["LD_DEBUG_OUTPUT"] = dir + "/trace";
    RunResult r = Quinda(std::move(args), extra);
    if (out != nullptr) *out = r;
    std::string trace;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name);
        std::ostringstream s;
        s << in.rdbuf();
        trace += s.str();
        ::unlink((dir + "/" + e->d_name).c_str());
      }
      ::closedir(d);
    }
    // A trace without the C library would mean the loader traced nothing.
    EXPECT_NE(trace.find("file=libc.so"), std::string::npos) << "no loader trace";
    std::vector<std::string> found;
    for (const char* name : kDeferred) {
      if (trace.find(std::string("file=") + name) != std::string::npos) found.push_back(name);
    }
    if (QUINDA_STATIC_RUNTIME) {
      for (const char* name : kRuntime) {
        EXPECT_EQ(trace.find(std::string("file=") + name), std::string::npos) << name;
      }
    }
    return found;
  }
};

TEST_F(StartupLibraries, LocalCommandsOpenNoneOfThem) {
  const std::vector<std::vector<std::string>> runs = {
      {"version"}, {"--help"}, {"api", "--help"}, {"completion", "bash"}, {"--no-such-flag"},
  };
  for (const auto& args : runs) {
    EXPECT_THAT(Deferred(args), ::testing::IsEmpty()) << args[0];
  }
}

TEST_F(StartupLibraries, ARequestOpensTheHTTPStack) {
  // A saved API-token login whose secret comes from the environment.
  SeedAPITokenLogin("read-only");
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"uuid":"{u}","nickname":"ada"})"));
  RunResult r;
  auto found = Deferred({"api", "request", "get", "/2.0/user"},
                        {{"QUINDA_API_TOKEN", kToken}, {"QUINDA_EMAIL", kEmail}}, &r);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(found, ::testing::Contains("libcurl"));
  EXPECT_THAT(r.out, ::testing::HasSubstr(R"("nickname": "ada")"));
}

}  // namespace
}  // namespace quinda::testbed::e2e
