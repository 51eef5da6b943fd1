// Test support for the files beside the configuration document: a temporary
// configuration folder, file helpers, and a sleeper that ends lock waits
// with a deadline after a set number of tries so busy-lock tests need no
// real time.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::config::testing {

class CountingSleeper : public Sleeper {
 public:
  CountingSleeper(std::chrono::milliseconds want, int deadline_after)
      : want_(want), deadline_after_(deadline_after) {}
  Status Sleep(const Context& ctx, std::chrono::milliseconds d) override {
    EXPECT_EQ(d, want_);
    if (Error e = ctx.Err()) return Fail(e);
    if (++waits >= deadline_after_) return Fail(DeadlineExceeded());
    return {};
  }
  int waits = 0;

 private:
  std::chrono::milliseconds want_;
  int deadline_after_;
};

// A configuration folder "<tmp>/quinda" that does not exist until written.
class ConfigFolder {
 public:
  ConfigFolder() : dir_(tmp_ / "quinda"), config_(dir_ + "/config.json") {}
  const std::string& Dir() const { return dir_; }
  const std::string& ConfigPath() const { return config_; }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  void Make() const { ::mkdir(dir_.c_str(), 0700); }
  bool Write(const std::string& name, std::string_view bytes, mode_t mode = 0600) const {
    Make();
    return sys::testing::WriteFile(*this / name, bytes, mode);
  }
  std::string Read(const std::string& name) const { return sys::testing::ReadFile(*this / name); }
  std::vector<std::string> List() const { return sys::testing::ListDir(dir_); }

 private:
  testsupport::TempDir tmp_;
  std::string dir_, config_;
};

inline std::string CodeOf(const Error& e) {
  const auto* r = clierr::Find(e);
  return r ? r->Code : "<no record: " + e.Message() + ">";
}

// The account UUID numbered n, for documents that hold many accounts.
inline std::string UUIDNumber(int n) {
  return fmt::format("{{{:08x}-0000-4000-8000-000000000000}}", n);
}

}  // namespace quinda::config::testing
