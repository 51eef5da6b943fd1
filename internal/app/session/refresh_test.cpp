// Two processes that share one OAuth login and are refused with the same
// token: the real refresh runs against the fake token endpoint, and only one
// of them exchanges the refresh token; the other waits for the login's lock
// and reuses the renewed token.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/app/session/session.hpp"
#include "internal/app/session/testing.hpp"
#include "internal/auth/oauth_testing.hpp"
#include "internal/auth/refresh_entry.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/auth/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using testing::kLogin;

// A keychain that lives in a folder, so that separate processes share it.
class FolderVault final : public auth::Vault {
 public:
  explicit FolderVault(std::string dir) : dir_(std::move(dir)) {}
  Status Delete(std::string_view service, std::string_view account) override {
    if (::unlink(path(service, account).c_str()) != 0) return Fail(NotFound());
    return {};
  }
  // Reads the item's file as raw bytes, so a value comes back just as Set wrote it. A file that
  // cannot be opened counts as a missing item.
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    std::ifstream in(path(service, account), std::ios::binary);
    if (!in) return Fail(NotFound());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Compares error nodes and not message text. It relies on NotFound() handing out one static
  // error, so errors built elsewhere with the same words do not match.
  bool IsNotFound(const Error& err) const override { return err.Node() == NotFound().Node(); }
  Status Set(std::string_view service, std::string_view account, std::string_view value) override {
    const std::string final_path = path(service, account);
    // The process id keeps two processes that write the same item out of each other's temporary
    // file. The file lies in the vault's own folder, so the rename stays within one file system.
    const std::string tmp = final_path + ".tmp" + std::to_string(::getpid());
    {
      // The stream lives only in this block: its end closes the file and writes out what is still
      // buffered, before the rename gives the file its final name.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << value;
      if (!out) return Fail("vault write failed");
    }
    // rename replaces an existing item in one step, so a reader in the other process finds the old
    // value or the new one, not a mix.
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) return Fail("vault rename failed");
    return {};
  }

 private:
  static const Error& NotFound() {
    static const Error e = Error::Msg("item not found");
    return e;
  }
  // Turns service and account into one file name by writing each byte as two hex digits, which
  // leaves no slash in it. The line break between the two keeps pairs apart: "a" and "bc" give
  // 610a6263, while "ab" and "c" give 61620a63.
  std::string path(std::string_view service, std::string_view account) const {
    static const char* hex = "0123456789abcdef";
    std::string name;
    // The loop variable is unsigned because a negative char would make the shifted index negative.
    for (unsigned char c : std::string(service) + "\n" + std::string(account)) {
      name += hex[c >> 4];
      name += hex[c & 15];
    }
    return dir_ + "/" + name;
  }
  std::string dir_;
};

class SharedRefreshTest : public testing::SessionFixture {};

TEST_F(SharedRefreshTest, TwoProcessesRefusedWithOneTokenRefreshOnce) {
  testsupport::TempDir keychain("quinda-shared-vault");
  auto folder = std::make_shared<FolderVault>(keychain.Path());

  const config::ProfileV2 profile = auth::testing::RefreshableDirectProfile();
  SaveV2({{kLogin, profile}});
  auth::Credential stored = auth::testing::DirectOAuth();
  // Generation, mode and hash are taken from the profile saved above, so that the keychain item
  // and the configuration record describe the same login.
  stored.Generation = profile.CredentialGeneration;
  stored.Mode = "oauth-" + profile.OAuthMode;
  stored.ProfileHash = config::CredentialProfileV2Hash(profile).value_or("");
  ASSERT_TRUE(auth::StoreWithVault(*folder, kLogin, stored));

  // Both processes run at the moment the stored token expires.
  auth::testing::FixedClock clock(stored.ExpiresAt);
  // Static, because deps keeps its address and the refresh lambda below uses it without capturing
  // it. It answers every name with "not set".
  static const auth::EnvironmentLookup no_env = [](std::string_view) {
    return std::optional<std::string>();
  };
  deps.vault = folder;
  deps.environment = &no_env;
  deps.now = [at = stored.ExpiresAt] { return at; };

  sessionOptions options;
  options.refreshOAuth = true;
  options.recoverTransitions = true;
  const config::Profile v1 = config::legacyProfileView(profile);

  // The children are forked before the fake server's threads exist: a child
  // of a process with other threads may find a lock (the allocator's, the
  // dynamic loader's) held forever. Each learns the server's address through
  // its pipe once the server runs.
  pid_t children[2];
  // -1 marks an end that is not open, so a test that stops before the second pipe exists closes
  // nothing by mistake.
  int address[2][2] = {{-1, -1}, {-1, -1}};
  // Whatever ends this test, the children see their pipe close and end.
  struct Closer {
    int (&fds)[2][2];
    ~Closer() {
      for (auto& pipe : fds) {
        if (pipe[1] >= 0) ::close(pipe[1]);
      }
    }
  } closer{address};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::pipe(address[i]), 0);
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    // Each path through this block ends in _exit, so the child never returns into gtest and never
    // runs the destructors of objects it inherited from the parent.
    if (children[i] == 0) {
      ::close(address[i][1]);
      std::string text;
      char buf[512];
      // A read may return only part of the message, so the pieces are collected until the pipe
      // reports its end.
      for (ssize_t n; (n = ::read(address[i][0], buf, sizeof buf)) > 0;) text.append(buf, n);
      const auto newline = text.find('\n');
      // The message is the CA file, a line break and the proxy URL. Without the line break the
      // parent ended before it sent the address, and status 2 says so.
      if (newline == std::string::npos) ::_exit(2);
      const httpx::Environment http = httpx::FixedEnvironment(
          {{"SSL_CERT_FILE", text.substr(0, newline)}, {"HTTPS_PROXY", text.substr(newline + 1)}});
      // Calls the real refresh, but with this test's vault, network settings and clock in place of
      // the production ones.
      deps.refreshV2 = [folder, http, &clock](
                           const Context& ctx, const auth::ProfileTransaction* tx,
                           std::string_view name, const config::Profile& v1,
                           const config::ProfileV2& v2, const auth::Credential& credential,
                           const auth::ProfileSave& save) {
        auth::RefreshEnvironment e;
        e.vault = folder.get();
        e.http = http;
        e.timing = auth::RefreshTiming{nullptr, &clock};
        e.environment = &no_env;
        return auth::RefreshOAuthV2(tx, ctx, name, save, v1, v2, credential, e);
      };
      auto refresher = sessionOAuthRefresher(kLogin, options, profile, v1, deps);
      // The time limit makes a child that waits for the lock in vain give up, so that the parent's
      // waitpid does not hang on it.
      auto fresh = refresher(Context::Background().WithTimeout(std::chrono::seconds(20)),
                             makeSessionCredential(stored));
      std::ofstream out(dir_.Sub("result-" + std::to_string(i)));
      if (!fresh) {
        out << "error: " << fresh.error().Message();
        ::_exit(1);
      }
      out << std::dynamic_pointer_cast<const sessionCredential>(*fresh)->credential().AccessToken;
      // _exit flushes no C++ stream, so the token has to be written out by hand first.
      out.close();
      ::_exit(0);
    }
    ::close(address[i][0]);
  }

  auto bed = auth::testing::OAuthBed::Start();
  ASSERT_TRUE(bed);
  bed->fake->AddRoute(auth::testing::TokenRoute(
      200,
      R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"token_type":"bearer","scope":"account pipeline:write pullrequest:write"})"));
  bed->fake->AddRoute(auth::testing::UserRoute(
      "account, pipeline:write, pullrequest:write",
      std::string(R"({"uuid":")") + config::testing::kAccountUUID + R"(","display_name":"Ada"})"));
  const std::string where = bed->fake->CaFile() + "\n" + bed->proxy->Url();
  for (auto& pipe : address) {
    EXPECT_EQ(::write(pipe[1], where.data(), where.size()), static_cast<ssize_t>(where.size()));
    ::close(pipe[1]);
    // Tells the closer that this end is done: closing the same number again could hit a descriptor
    // opened since.
    pipe[1] = -1;
  }
  // The result files are complete only once the children have ended, so both are waited for before
  // anything is read.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(dir_.Sub("result-" + std::to_string(i)));
    std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(token, "at-new") << "process " << i;
  }
  // Equal tokens do not tell a reused token from a second exchange with the same reply, so the
  // requests themselves are counted.
  EXPECT_EQ(bed->RequestsTo(testbed::kWebHost, "/site/oauth2/access_token").size(), 1u);
  auto saved = Saved();
  ASSERT_TRUE(saved);
  // One step up from the stored generation: the child that reused the token must not save a
  // renewal of its own.
  EXPECT_EQ(saved->CredentialGeneration, profile.CredentialGeneration + 1);
  EXPECT_EQ(saved->PendingCredentialGeneration, 0);
}

}  // namespace
}  // namespace quinda::app
