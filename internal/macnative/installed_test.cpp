#include "internal/macnative/installed.hpp"

#include <gtest/gtest.h>

#include <array>

#include "internal/base/sha256.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macpackage/errors.hpp"
#include "internal/macpackage/testing/package_fixture.hpp"

namespace quinda::macnative {
namespace {

using quinda::testing::PackageFixture;

// Agrees with the fixture's manifest. The install-time line is a field the inspection does not
// look at.
const std::string kReceipt =
    "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /\nlocation: /\n"
    "install-time: 1700000000\n";

class Inspect : public ::testing::Test {
 public:
  // Also called by hand in the failure test, to rebuild the installation after a case has damaged
  // it.
  void SetUp() override {
    settings.tools = fixture.InstallTools();
    fixture.SetOutput("pkgutil-pkginfo", kReceipt);
    for (const auto& f : fixture.files) root.File("/" + f.path, f.content, f.mode);
    root.File(kInstalledManifest, fixture.manifest, 0644);
  }
  Result<Installed> inspect() {
    return InspectInstalled(Context::Background(), root.Path(), settings);
  }

  quinda::testing::TestRoot root;
  // Declared after root because it is constructed from it; members are initialised in the order of
  // declaration.
  PackageFixture fixture{root};
  macpackage::VerifySettings settings;
};

TEST_F(Inspect, IntactInstallation) {
  auto r = inspect();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->version, "1.2.3");
  // The digest covers the manifest's bytes as they stand on disk.
  EXPECT_EQ(r->manifest_digest, sha256::HexDigest(fixture.manifest));
  EXPECT_TRUE(r->verified);
  EXPECT_NE(fixture.Log().find("pkgutil --pkg-info software.tarnwick.quinda.cli"),
            std::string::npos);
  // The expected command line ties the signature to both the team and the identifier, and names
  // the real path of the command under the test root.
  EXPECT_NE(fixture.Log().find("codesign --verify --strict --all-architectures -R =anchor apple "
                               "generic and certificate leaf[subject.OU] = \"" +
                               std::string(macpackage::DefaultTeamID()) +
                               "\" and identifier \"software.tarnwick.quinda.cli\" " +
                               root.Real("/usr/local/bin/quinda")),
            std::string::npos);
}

TEST_F(Inspect, Failures) {
  struct Case {
    const char* name;
    std::function<void(Inspect&)> change;
    const Error* want;
  };
  // Two wrong manifest modes end differently. 0664 is stopped by the path protection, while 0600
  // passes that and fails the exact 0644 rule when the manifest is read.
  const std::array cases = {
      Case{"manifest 0664", [](Inspect& t) { t.root.Chmod(kInstalledManifest, 0664); },
           &ErrProtection()},  // Protected sees the group-write bit first
      Case{"manifest 0600", [](Inspect& t) { t.root.Chmod(kInstalledManifest, 0600); },
           &ErrPayload()},
      Case{"group-writable parent",
           [](Inspect& t) { t.root.Chmod("/Library/Application Support/Quinda", 0775); },
           &ErrProtection()},
      Case{"receipt tool fails", [](Inspect& t) { t.fixture.SetExit("pkgutil", 1); },
           &ErrProtection()},
      Case{"receipt with release version only",
           [](Inspect& t) {
             t.fixture.manifest =
                 quinda::testing::ManifestJSON(t.fixture.files, "1.2.3", "1.2.3.1");
             t.root.File(kInstalledManifest, t.fixture.manifest, 0644);
           },
           &ErrPayload()},
      Case{"receipt location elsewhere",
           [](Inspect& t) {
             // Identifier, version and volume are all right here, so the location alone causes the
             // refusal.
             t.fixture.SetOutput("pkgutil-pkginfo",
                                 "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\n"
                                 "volume: /\nlocation: /usr/local\n");
           },
           &ErrPayload()},
      Case{"receipt other volume",
           [](Inspect& t) {
             t.fixture.SetOutput("pkgutil-pkginfo",
                                 "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\n"
                                 "volume: /Volumes/X\n");
           },
           &ErrPayload()},
      Case{"listed file is a symlink",
           [](Inspect& t) {
             t.root.File("/usr/local/share/quinda/NOTICE.real", "notice text\n", 0644);
             // The protection check refuses the link before the content it leads to is compared.
             t.root.Symlink("NOTICE.real", "/usr/local/share/quinda/NOTICE");
           },
           &ErrProtection()},
      Case{"command replaced by another program of the same size",
           [](Inspect& t) { t.root.File("/usr/local/bin/quinda", "command program bytez", 0755); },
           &macpackage::ErrPackage()},
      Case{"other-owned /usr/local", [](Inspect& t) { t.root.Chown("/usr/local", 501); },
           &ErrProtection()},
      Case{"signature refused", [](Inspect& t) { t.fixture.SetExit("codesign", 1); },
           &macpackage::ErrPackage()},
      Case{"manifest damaged", [](Inspect& t) { t.root.File(kInstalledManifest, "{}", 0644); },
           &macpackage::ErrPackage()},
  };
  for (const auto& c : cases) {
    // Both trees are removed first, so that modes, owners and links changed by the previous case
    // do not carry over.
    root.Remove("/usr");
    root.Remove("/Library");
    fixture.Reset();
    SetUp();
    c.change(*this);
    auto r = inspect();
    ASSERT_FALSE(r) << c.name;
    // Errors are matched by identity, so a case that fails at the wrong stage is reported too.
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Message();
  }
  // Without a location line the receipt passes.
  root.Remove("/usr");
  root.Remove("/Library");
  fixture.Reset();
  SetUp();
  fixture.SetOutput("pkgutil-pkginfo",
                    "package-id: software.tarnwick.quinda.cli\nversion: 1.2.3\nvolume: /\n");
  EXPECT_TRUE(inspect());
}

// The altered command must be rejected on its digest alone: the log shows that codesign was not
// started for any file.
TEST_F(Inspect, DigestIsCheckedBeforeAnySignature) {
  root.File("/usr/local/bin/quinda", "command program bytez", 0755);
  EXPECT_FALSE(inspect());
  EXPECT_EQ(fixture.Log().find("codesign"), std::string::npos);
}

}  // namespace
}  // namespace quinda::macnative
