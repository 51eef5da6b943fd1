/*
 * Exercises the native install steps against a temporary root, with a loopback HTTP server
 * supplying the package and a shell script in the installer's place. SetUp fills one settings
 * object, s, and each test builds its Native from it, after making its own changes to s or to the
 * script. The tests follow the order of a real run: fetch and verify a package, start the
 * installer, hand its identity to a callback, and report the exit. The others cover a refused
 * package, a context that ends early and an identity that can't be recorded.
 */
#include "internal/macnative/native.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <thread>

#include "internal/base/sha256.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macpackage/errors.hpp"
#include "internal/macpackage/testing/package_fixture.hpp"
#include "internal/maintenance/errors.hpp"
#include "tests/support/deadline.hpp"

namespace quinda::macnative {
namespace {

using quinda::testing::PackageFixture;

// Well-formed operation ID of 32 lowercase hex characters, so a request isn't turned down on its
// account.
const std::string kNativeOp = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kStaging = "/Library/Application Support/Quinda/maintenance/staging";

class NativeTest : public ::testing::Test {
 public:
  void SetUp() override {
    root.Dir(kStaging, 0755);
    // Only the staging folder itself is narrowed to 0700, the mode the final-state allow list of
    // the removal expects for it.
    root.Chmod("/Library/Application Support/Quinda/maintenance/staging", 0700);
    s.root = root.Path();
    s.verify.tools = fixture.InstallTools();
    root.Dir("/tmpdir", 0700);
    s.verify.temp_dir = root.Real("/tmpdir");
    // Downloads see a fixed, empty environment instead of the one the test happens to run in.
    s.download.env = httpx::FixedEnvironment({});
  }

  // Stages a package file as the helper would have.
  Package stage(const std::string& bytes, mode_t mode = 0600) {
    // Digest and size are taken from the very bytes written, so the returned Package agrees with
    // the file until a test changes one of them.
    root.File(std::string(kStagedPackage), bytes, mode);
    return Package{"1.2.3", sha256::HexDigest(bytes), static_cast<int64_t>(bytes.size()),
                   std::string(64, 'd'), root.Real(kStagedPackage)};
  }
  void installerScript(const std::string& body) {
    // The arguments are written before the body runs, so a script that fails or sleeps still
    // leaves the file, and its absence shows that the script never started. echo joins the
    // arguments with blanks and adds a newline.
    root.File("/fixture/bin/installer",
              "#!/bin/sh\necho \"$@\" > \"" + root.Real("/fixture/installer-args") + "\"\n" + body,
              0755);
  }

  // Must stay ahead of fixture: members are built in declaration order, and fixture is built on
  // root.
  quinda::testing::TestRoot root;
  PackageFixture fixture{root};
  NativeSettings s;
};

TEST_F(NativeTest, FetchAndVerify) {
  fixture.WriteExpanded();
  // The xar archive format begins with the four bytes "xar!".
  const std::string body = "xar!signed package bytes";
  httplib::Server server;
  // The version appears twice, in the folder and in the file name; a request for another path gets
  // a 404 from the server.
  server.Get("/downloads/v1.2.3/quinda_1.2.3_macos.pkg",
             [&](const httplib::Request&, httplib::Response& res) {
               res.set_content(body, "application/octet-stream");
             });
  // Binding comes before listening so that the port is known, and can go into the origin, before
  // the thread starts.
  int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop(), hence the thread; the loop below waits until the server
  // is running.
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.download.origin = "http://127.0.0.1:" + std::to_string(port);
  Native native(s);
  // Digest and size describe the served body exactly, so this request matches the download; 501 is
  // the owner's user ID.
  maintenance::Request req{std::string(maintenance::kRequestSchemaV2),
                           "update",
                           kNativeOp,
                           "1.2.3",
                           sha256::HexDigest(body),
                           static_cast<int64_t>(body.size()),
                           501};
  std::string dir = root.Real(kStaging);
  auto pkg = native.FetchAndVerify(Context::Background(), req, dir);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(pkg->path, dir + "/package.pkg");
  // The digest is that of the manifest inside the package, not the digest of the package file that
  // the request carries.
  EXPECT_EQ(pkg->manifest_digest, sha256::HexDigest(fixture.manifest));
  EXPECT_EQ(pkg->size, static_cast<int64_t>(body.size()));
  // The expanded copy made for verification must be gone again after a success.
  EXPECT_TRUE(std::filesystem::is_empty(s.verify.temp_dir));

  // A release whose manifest names another version is refused and stays put.
  std::filesystem::remove(dir + "/package.pkg");
  // The served bytes are unchanged, so digest and size still match the request; only the manifest,
  // 1.2.4 against the requested 1.2.3, can cause the refusal.
  fixture.manifest = quinda::testing::ManifestJSON(fixture.files, "1.2.4", "1.2.3");
  fixture.WriteExpanded();
  auto other = native.FetchAndVerify(Context::Background(), req, dir);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(macpackage::ErrPackage()));
  EXPECT_TRUE(std::filesystem::exists(dir + "/package.pkg"));

  // A reconcile request has no version, digest or size, so there is nothing to fetch and it is
  // refused as invalid.
  maintenance::Request reconcile{
      std::string(maintenance::kRequestSchemaV2), "reconcile", kNativeOp, "", "", 0, 501};
  EXPECT_TRUE(native.FetchAndVerify(Context::Background(), reconcile, dir)
                  .error()
                  .Is(maintenance::ErrInvalidRequest()));
  // stop() makes the listening thread return; without it join() would wait forever.
  server.stop();
  t.join();
}

TEST_F(NativeTest, InstallRunsTheInstallerAndReportsItsIdentity) {
  installerScript("exit 0\n");
  Native native(s);
  Package pkg = stage("package bytes");
  ProcessIdentity seen;
  // The callback gets the identity of the started installer, and its success status lets Install
  // go on to the exit result.
  auto st = native.Install(Context::Background(), pkg, [&](const ProcessIdentity& id) {
    seen = id;
    return quinda::Status{};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GT(seen.pid, 0);
  EXPECT_FALSE(seen.started_at.empty());
  std::ifstream in(root.Real("/fixture/installer-args"));
  std::string args((std::istreambuf_iterator<char>(in)), {});
  // The target is the test root, not "/", and the package path is the real one below that root.
  EXPECT_EQ(args, "-pkg " + root.Real(kStagedPackage) + " -target " + root.Path() + "\n");
}

TEST_F(NativeTest, InstallerFailureIsItsExitError) {
  installerScript("exit 4\n");
  Native native(s);
  // Recording succeeds here, so the failure can only stem from the script's exit code.
  auto st = native.Install(Context::Background(), stage("package bytes"),
                           [](const ProcessIdentity&) { return quinda::Status{}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("exit status 4") != std::string::npos, true)
      << st.error().Message();
}

// Each case spoils one property of a staged package. A refusal has to show in three ways:
// ErrPayload, a callback that isn't called, and no argument file from the script.
TEST_F(NativeTest, RefusesWithoutStartingTheInstaller) {
  installerScript("exit 0\n");
  Native native(s);
  struct Case {
    const char* name;
    // A function rather than a finished Package, because the cases write the same staged path and
    // must do so one at a time, inside the loop.
    std::function<Package(NativeTest&)> make;
  };
  const std::array cases = {
      Case{"mode 0644", [](NativeTest& t) { return t.stage("package bytes", 0644); }},
      Case{"other path",
           [](NativeTest& t) {
             Package p = t.stage("package bytes");
             // Same bytes and same mode as the staged file, so only the location is wrong.
             t.root.File("/other.pkg", "package bytes", 0600);
             p.path = t.root.Real("/other.pkg");
             return p;
           }},
      Case{"changed after verification",
           [](NativeTest& t) {
             Package p = t.stage("package bytes");
             // "bytez" is as long as "bytes", 13 bytes for the whole text, so the size still
             // matches and only the digest can tell.
             t.root.File(std::string(kStagedPackage), "package bytez", 0600);
             return p;
           }},
      Case{"extra link",
           [](NativeTest& t) {
             Package p = t.stage("package bytes");
             // link() fails with EEXIST if the name is already there. The second link means the
             // same bytes can be reached, and changed, under another name.
             t.root.Remove("/hardlink");
             EXPECT_EQ(::link(p.path.c_str(), t.root.Real("/hardlink").c_str()), 0);
             return p;
           }},
      Case{"unprotected staging folder",
           [](NativeTest& t) {
             Package p = t.stage("package bytes");
             // The staging folder keeps its 0700; its parent is opened, so the check has to look
             // above the folder that holds the package.
             t.root.Chmod("/Library/Application Support/Quinda/maintenance", 0777);
             return p;
           }},
  };
  for (const auto& c : cases) {
    // Resets what an earlier case may have left, so the order of the cases doesn't matter and a
    // missing argument file speaks for this case alone.
    root.Chmod("/Library/Application Support/Quinda/maintenance", 0755);
    root.Remove("/fixture/installer-args");
    Package p = c.make(*this);
    bool called = false;
    auto st = native.Install(Context::Background(), p, [&](const ProcessIdentity&) {
      called = true;
      return quinda::Status{};
    });
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrPayload())) << c.name;
    EXPECT_FALSE(called) << c.name;
    EXPECT_FALSE(std::filesystem::exists(root.Real("/fixture/installer-args"))) << c.name;
  }
}

TEST_F(NativeTest, ContextEndLeavesTheInstallerRunning) {
  installerScript("sleep 30\n");
  Native native(s);
  // 200 milliseconds against a sleep of 30 seconds: the context ends while the installer is still
  // at work.
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  ProcessIdentity seen;
  auto st = native.Install(ctx, stage("package bytes"), [&](const ProcessIdentity& id) {
    seen = id;
    return quinda::Status{};
  });
  ASSERT_FALSE(st);
  // The installer's outcome isn't known at this point, so the error asks for reconciliation
  // instead of naming a failed install.
  EXPECT_TRUE(st.error().Is(ErrReconcile()));
  // It still runs, and a later run can tell so from the recorded identity.
  auto active = native.ProcessActive(Context::Background(), seen);
  ASSERT_TRUE(active);
  EXPECT_TRUE(*active);
  ::kill(-static_cast<pid_t>(seen.pid), SIGKILL);
  (void)testsupport::Eventually([&] { return !*native.ProcessActive(Context::Background(), seen); },
                                std::chrono::seconds(2), std::chrono::milliseconds(10));
  // The kill went to the negated ID, which addresses the process group, so the shell and its sleep
  // end together. The poll allows up to two seconds for that before this check decides.
  EXPECT_FALSE(*native.ProcessActive(Context::Background(), seen));
}

TEST_F(NativeTest, FailedRecordingNeedsReconciliation) {
  // Still running when the callback fails, so the machine may change even though nothing was
  // recorded; hence ErrReconcile and not the "disk full" error.
  installerScript("sleep 0.2\n");
  Native native(s);
  auto st =
      native.Install(Context::Background(), stage("package bytes"),
                     [](const ProcessIdentity&) { return quinda::Status(Fail("disk full")); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrReconcile()));
}

TEST_F(NativeTest, CurrentProcess) {
  Native native(s);
  auto self = native.CurrentProcess();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  // An identity taken from the running process must match itself when looked up again.
  EXPECT_TRUE(*native.ProcessActive(Context::Background(), *self));
}

}  // namespace
}  // namespace quinda::macnative
