// The login the benchmarks against the fake Bitbucket run with: a saved
// API-token login "work" whose token comes from the environment.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/testbed/testbed.hpp"

namespace quinda::bench {

// Saves the login in the test bed's configuration folder; gives the
// environment of a run with it (the bed's, the token and no update check).
inline std::vector<std::string> fakeLogin(testbed::TestBed& bed) {
  const std::string dir = bed.ConfigHome() + "/quinda";
  ::mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/config.json")
      << R"({"schema_version":"quinda.config.v1","active_profile":"work","profiles":{)"
         R"("work":{"auth_type":"api-token","username":"ada@example.com","policy":"read-only"}}})";
  ::chmod((dir + "/config.json").c_str(), 0600);
  std::vector<std::string> env;
  for (const auto& [k, v] : bed.BaseEnvironment()) env.push_back(k + "=" + v);
  env.push_back("QUINDA_API_TOKEN=ATATT3xFfGF0-bench-token-value-0123456789");
  env.push_back("QUINDA_EMAIL=ada@example.com");
  env.push_back("QUINDA_NO_UPDATE_CHECK=1");
  return env;
}

}  // namespace quinda::bench
