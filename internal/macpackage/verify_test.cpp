/*
 * Exercises the package checks on two levels: the single steps on hand-made text, and the whole
 * sequence on a fixture package whose Apple tools are replaced by scripted ones. Most cases start
 * from accepted input and change one thing, so a refusal can be put down to that change. The
 * whole-sequence tests share a fixture that sets up tools, temporary folder, expanded tree and
 * package file in that order, and failed runs must leave the temporary folder empty.
 */
#include "internal/macpackage/verify.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "internal/base/sha256.hpp"
#include "internal/macpackage/errors.hpp"
#include "internal/macpackage/testing/package_fixture.hpp"

namespace quinda::macpackage {
namespace {

using quinda::testing::PackageFixture;

// Passed explicitly, so the signature tests do not depend on the team set at build time. The
// VerifyPackage tests use the default team of VerifySettings instead.
const std::string kTeam = "ABCDE12345";

// Each leaf name is placed in a full tool output by the fixture, so the chain heading and the
// entry number are there and the name alone decides.
TEST(Signature, LeafMustEndWithTheTeam) {
  struct Case {
    const char* name;
    std::string leaf;
    bool ok;
  };
  // The refused names each miss the rule in their own way. "Evil (ABCDE12345) Corp (ZZZZZ99999)"
  // contains the team text but ends in another one; "Evil(ABCDE12345)" ends in it but has an "l"
  // where the space must be; the application certificate has the right team but the wrong kind;
  // the trailing " x" moves the team away from the end.
  const std::array cases = {
      Case{"maker", "Developer ID Installer: Tarnwick Software (ABCDE12345)", true},
      Case{"other team", "Developer ID Installer: Someone Else (ZZZZZ99999)", false},
      Case{"team only inside the name",
           "Developer ID Installer: Evil (ABCDE12345) Corp (ZZZZZ99999)", false},
      Case{"team text glued to the name", "Developer ID Installer: Evil(ABCDE12345)", false},
      Case{"application certificate", "Developer ID Application: Tarnwick Software (ABCDE12345)",
           false},
      Case{"trailing text", "Developer ID Installer: Tarnwick Software (ABCDE12345) x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::SignatureOutputAccepted(PackageFixture::SignatureOutput(c.leaf), kTeam), c.ok)
        << c.name;
  }
  // The team named only on a later certificate of the chain does not count.
  std::string later = PackageFixture::SignatureOutput("Developer ID Installer: X (ZZZZZ99999)");
  // The first entry has already decided the result, so this matching fourth entry is not looked
  // at.
  later += "    4. Developer ID Installer: Tarnwick Software (ABCDE12345)\n";
  EXPECT_FALSE(detail::SignatureOutputAccepted(later, kTeam));
  // The right name with no "Certificate Chain:" line before it: the text is found, but no line is
  // ever taken for the leaf.
  EXPECT_FALSE(detail::SignatureOutputAccepted("Developer ID Installer: T (ABCDE12345)\n", kTeam));
  // The leaf does end in the suffix built from this team, a lone quote in parentheses, so the
  // refusal has to come from validTeamID.
  EXPECT_FALSE(detail::SignatureOutputAccepted(
      PackageFixture::SignatureOutput("Developer ID Installer: T (\")"), "\""));
}

TEST(Signature, Requirement) {
  // Pins the whole string as codesign receives it, with the leading "=" and the quotes around both
  // values.
  EXPECT_EQ(SigningRequirement(kTeam, kHelperSigningID),
            "=anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and "
            "identifier \"software.tarnwick.quinda.maintenance\"");
}

TEST(PackageInfoDoc, Cases) {
  // Opens an accepted root, so a case made of head, some content and tail tests the content alone.
  // Cases about the root itself spell out their own.
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info identifier=\"" +
                           std::string(kPackageIdentifier) +
                           "\" install-location=\"/\" version=\"1.2.3\">";
  const std::string tail = "</pkg-info>";
  // The line breaks and spaces around postinstall check that blank text is let through inside
  // scripts.
  const std::string good_scripts =
      "<scripts>\n  <postinstall file=\"./postinstall\" timeout=\"600\"/>\n</scripts>";
  struct Case {
    const char* name;
    std::string xml;
    bool ok;
    bool scripts;
  };
  // Some cases need a closer look. substr(9) cuts the nine characters of "<scripts>", so that a
  // start tag with an attribute takes their place. "nested scripts" puts the element at depth 2,
  // where only depth 1 is accepted. "unclosed" has no syntax error inside it and fails because the
  // root never ends. "entity in identifier" is accepted: "&#46;" is a full stop, so the decoded
  // value equals the expected identifier. "no white space" also uses a separate end tag in place
  // of the self-closing form.
  const std::array cases = {
      Case{"with scripts", head + good_scripts + tail, true, true},
      Case{"without scripts", head + "<payload/>" + tail, true, false},
      Case{"pretty fixture", quinda::testing::PackageInfoXML(), true, true},
      Case{"no white space",
           head +
               "<scripts><postinstall file=\"./postinstall\" timeout=\"600\">"
               "</postinstall></scripts>" +
               tail,
           true, true},
      Case{"other timeout",
           head + "<scripts><postinstall file=\"./postinstall\" timeout=\"60\"/></scripts>" + tail,
           false, true},
      Case{"third attribute",
           head +
               "<scripts><postinstall file=\"./postinstall\" timeout=\"600\" x=\"1\"/></scripts>" +
               tail,
           false, true},
      Case{"namespaced attribute",
           head + "<scripts><postinstall a:file=\"./postinstall\" timeout=\"600\"/></scripts>" +
               tail,
           false, true},
      Case{"other file",
           head + "<scripts><postinstall file=\"./preinstall\" timeout=\"600\"/></scripts>" + tail,
           false, true},
      Case{"preinstall element",
           head + "<scripts><preinstall file=\"./preinstall\" timeout=\"600\"/></scripts>" + tail,
           false, true},
      Case{"two postinstall",
           head + "<scripts>" +
               std::string("<postinstall file=\"./postinstall\" timeout=\"600\"/>") +
               "<postinstall file=\"./postinstall\" timeout=\"600\"/></scripts>" + tail,
           false, true},
      Case{"empty scripts", head + "<scripts></scripts>" + tail, false, true},
      Case{"scripts with attribute", head + "<scripts a=\"b\">" + good_scripts.substr(9) + tail,
           false, true},
      Case{"scripts twice", head + good_scripts + good_scripts + tail, false, true},
      Case{"nested scripts", head + "<payload>" + good_scripts + "</payload>" + tail, false, false},
      Case{
          "text in scripts",
          head + "<scripts>x<postinstall file=\"./postinstall\" timeout=\"600\"/></scripts>" + tail,
          false, true},
      Case{
          "comment in scripts",
          head +
              "<scripts><!-- c --><postinstall file=\"./postinstall\" timeout=\"600\"/></scripts>" +
              tail,
          false, true},
      Case{"nested in postinstall",
           head +
               "<scripts><postinstall file=\"./postinstall\" timeout=\"600\"><x/></postinstall>"
               "</scripts>" +
               tail,
           false, true},
      Case{"wrong identifier", "<pkg-info identifier=\"x\" install-location=\"/\" version=\"1\"/>",
           false, false},
      Case{"wrong location",
           "<pkg-info identifier=\"" + std::string(kPackageIdentifier) +
               "\" install-location=\"/usr\" version=\"1\"/>",
           false, false},
      Case{"namespaced root",
           "<pkg-info xmlns=\"urn:x\" identifier=\"" + std::string(kPackageIdentifier) +
               "\" install-location=\"/\" version=\"1\"/>",
           false, false},
      Case{"prefixed root",
           "<p:pkg-info identifier=\"" + std::string(kPackageIdentifier) +
               "\" install-location=\"/\" version=\"1\"/>",
           false, false},
      Case{"other root", "<pkg identifier=\"x\"/>", false, false},
      Case{"unclosed", head + good_scripts, false, true},
      Case{"mismatched end", head + "<a></b>" + tail, false, false},
      Case{"entity in identifier",
           "<pkg-info identifier=\"software.tarnwick.quinda&#46;cli\" install-location=\"/\" "
           "version=\"1\"/>",
           true, false},
      Case{"unknown entity", head + "&nbsp;" + tail, false, false},
      Case{"second root", head + tail + "<pkg-info/>", false, false},
      Case{"other encoding",
           "<?xml version=\"1.0\" encoding=\"latin1\"?><pkg-info identifier=\"" +
               std::string(kPackageIdentifier) + "\" install-location=\"/\" version=\"1\"/>",
           false, false},
      Case{"duplicate attribute",
           "<pkg-info identifier=\"" + std::string(kPackageIdentifier) +
               "\" identifier=\"x\" install-location=\"/\" version=\"1\"/>",
           false, false},
      Case{"invalid UTF-8", head + "\xff" + tail, false, false},
  };
  for (const auto& c : cases) {
    bool has = false;
    auto r = detail::CheckPackageInfo(c.xml, has);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    // The scripts column is compared for accepted documents only. Both ways of reporting are
    // checked, the returned field and the out parameter, since callers can read either.
    if (r) {
      EXPECT_EQ(r->initializes_usage, c.scripts) << c.name;
      EXPECT_EQ(has, c.scripts) << c.name;
    }
  }
}

// Builds the manifest and the listing from the same release files, so they agree at the start and
// each test spoils one of them.
class Bom : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three empty strings switch off the version, package version and commit expectations,
    // which play no part in the listing check.
    auto d = DecodeManifest(quinda::testing::ManifestJSON(quinda::testing::DefaultReleaseFiles()),
                            "", "", "");
    // Ends SetUp on a failed decode, before the next line would read a result that is not there.
    ASSERT_TRUE(d);
    m = d->manifest;
    listing = quinda::testing::BomListing(quinda::testing::DefaultReleaseFiles());
  }
  Manifest m;
  std::string listing;
};

TEST_F(Bom, Listing) {
  EXPECT_TRUE(detail::CheckBomListing(listing, m));
  // A "._" companion of a listed file is accepted at the end and, in the next check, at the very
  // start, so its place in the listing does not matter.
  EXPECT_TRUE(detail::CheckBomListing(listing + "./usr/local/bin/._quinda\n", m));
  EXPECT_TRUE(detail::CheckBomListing("./usr/local/bin/._quinda\n" + listing, m));
  // From here on each listing breaks one rule: an unknown name, a path listed twice, the gate
  // path, and no text at all. The repeated path is a known one, so only the record of seen lines
  // can refuse it.
  EXPECT_FALSE(detail::CheckBomListing(listing + "./usr/local/bin/other\n", m));
  EXPECT_FALSE(detail::CheckBomListing(listing + "./usr/local/bin/quinda\n", m));
  EXPECT_FALSE(
      detail::CheckBomListing(listing + "./Library/Application Support/Quinda/usage.lock\n", m));
  EXPECT_FALSE(detail::CheckBomListing("", m));
  std::string without = listing;
  // The newline is cut together with the path, so no empty line stays behind to cause the refusal
  // instead. If the fixture stopped listing this file, find would return npos and erase would
  // throw, which fails the test loudly.
  without.erase(without.find("./usr/local/share/quinda/NOTICE\n"),
                std::string("./usr/local/share/quinda/NOTICE\n").size());
  EXPECT_FALSE(detail::CheckBomListing(without, m));
  // Folders are expected entries, not required ones.
  std::string no_dir = listing;
  // This folder gets into the expected set only as a parent of the files below it, and the final
  // check asks for the allowed paths alone.
  no_dir.erase(no_dir.find("./usr/local/bin\n"), std::string("./usr/local/bin\n").size());
  EXPECT_TRUE(detail::CheckBomListing(no_dir, m));
}

// Each gate rule of the listing check by a case shaped for it, beside the
// same shape with another name, which every other rule lets through.
TEST_F(Bom, GateInManifestIsRefused) {
  // A manifest can never list it (not an allowed path), but the listing
  // check refuses it on its own too, before it reads a line. The listing
  // holds the gate as well, so nothing of the manifest is missing from it
  // (its gate line is refused by the listing's own rule after this one).
  const auto with = [&](const std::string& path) {
    // Adds one entry to a copy, so m stays as it was for the next call. The listing check works on
    // paths, so the other values of the entry have no influence here.
    Manifest more = m;
    more.files.push_back({path, 1, std::string(64, 'a'), 0644});
    return more;
  };
  const std::string gate = "Library/Application Support/Quinda/usage.lock";
  const std::string other = "Library/Application Support/Quinda/other.lock";
  // The neighbour with another file name passes in exactly this shape, which shows that the added
  // entry and line are otherwise in order.
  EXPECT_TRUE(detail::CheckBomListing(listing + "./" + other + "\n", with(other)));
  EXPECT_FALSE(detail::CheckBomListing(listing + "./" + gate + "\n", with(gate)));
}

TEST_F(Bom, GateInListingIsRefused) {
  // The manifest lists a file under a folder of the gate's name, so the
  // listing's folder entry of that name is an expected one: only the rule
  // that refuses the gate path in a listing refuses it.
  const auto under = [&](const std::string& folder) {
    // The file sits one level below the given folder, so addAncestors makes the folder itself an
    // expected path. The returned listing gains two lines, the folder and the file "x" in it, and
    // so matches the returned manifest completely.
    Manifest more = m;
    more.files.push_back({folder + "/x", 1, std::string(64, 'a'), 0644});
    return std::pair{more, listing + "./" + folder + "\n./" + folder + "/x\n"};
  };
  auto [fine, fine_listing] = under("Library/Application Support/Quinda/other.lock");
  // The control case: without the gate's name, a folder line and its file are accepted.
  EXPECT_TRUE(detail::CheckBomListing(fine_listing, fine));
  auto [gate, gate_listing] = under("Library/Application Support/Quinda/usage.lock");
  EXPECT_FALSE(detail::CheckBomListing(gate_listing, gate));
}

// The members are public because the Tampering cases are lambdas that reach them through a
// VerifyPackage reference, which protected access would not allow.
class VerifyPackage : public ::testing::Test {
 public:
  // Must be repeatable, since Tampering calls it again for each of its cases. The temporary folder
  // is one of its own under the test root, so whatever is found in it later was left there by
  // Verify.
  void SetUp() override {
    settings.tools = fixture.InstallTools();
    root.Dir("/tmp", 0700);
    settings.temp_dir = root.Real("/tmp");
    fixture.WriteExpanded();
    package = fixture.WritePackage();
  }
  // Uses one version for both the release and the package expectation, and an empty commit, which
  // is not checked.
  Result<Verified> verify(std::string_view version = "1.2.3") {
    return Verify(Context::Background(), settings, package, version, version, "");
  }
  // True before a run and required again after a failed one; a successful run keeps its expansion
  // here until Close or the destructor removes it.
  bool tempEmpty() { return std::filesystem::is_empty(settings.temp_dir); }

  // Declared before fixture, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  quinda::testing::TestRoot root;
  PackageFixture fixture{root};
  VerifySettings settings;
  std::string package;
};

TEST_F(VerifyPackage, GoodPackage) {
  auto v = verify();
  // Stops the test on failure, since the lines below reach into the result.
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->initializes_usage);
  EXPECT_EQ(v->manifest.version, "1.2.3");
  // The digest is that of the manifest text as the fixture wrote it, so it covers the exact bytes
  // and not a decoded form.
  EXPECT_EQ(v->manifest_digest, sha256::HexDigest(fixture.manifest));
  EXPECT_TRUE(std::filesystem::exists(v->payload + "/usr/local/bin/quinda"));
  // The log shows that each tool was called with the full argument list. The searches are
  // independent of each other, so the order of calls is not tested here.
  std::string log = fixture.Log();
  EXPECT_NE(log.find("pkgutil --check-signature " + package), std::string::npos);
  EXPECT_NE(log.find("xcrun stapler validate " + package), std::string::npos);
  EXPECT_NE(log.find("spctl --assess --type install " + package), std::string::npos);
  // Includes the first words of the requirement, which shows that the "=" form reaches codesign as
  // an argument of -R.
  EXPECT_NE(log.find("codesign --verify --strict --all-architectures -R =anchor apple generic"),
            std::string::npos);
  EXPECT_NE(log.find("lipo -archs " + v->payload +
                     "/Library/Application Support/Quinda/"
                     "quinda-maintenance"),
            std::string::npos);
  // Copied before Close, because TempDir returns a reference to the very string that Close clears.
  std::string temp = v->TempDir();
  ASSERT_TRUE(v->Close());
  EXPECT_FALSE(std::filesystem::exists(temp));
  // The second call finds no folder to remove and still succeeds.
  EXPECT_TRUE(v->Close());
}

TEST_F(VerifyPackage, WithoutScripts) {
  // The Scripts folder and the scripts element are left out together; Tampering covers leaving out
  // just one of them, which is refused. WriteExpanded has to run again to bring the changed
  // fixture values to disk.
  fixture.scripts = false;
  fixture.package_info = quinda::testing::PackageInfoXML("1.2.3", false);
  fixture.WriteExpanded();
  auto v = verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->initializes_usage);
}

TEST_F(VerifyPackage, Tampering) {
  // change receives the test object after a fresh SetUp and alters files, tool output or exit
  // codes before verify runs.
  struct Case {
    const char* name;
    std::function<void(VerifyPackage&)> change;
  };
  const std::string team(DefaultTeamID());
  // The cases follow the sequence only roughly. "script changed" alters one letter and keeps the
  // length, so a size comparison would miss it, while the trailing space makes the script one byte
  // too long. The two version cases set PackageInfo against the manifest from either side: 1.2.4
  // against 1.2.3, then a manifest whose release version is not the expected 1.2.3. "no installer
  // line" still names the right team, so the team text alone is not enough. "package over 64 MiB"
  // is one byte past the limit.
  const std::array cases = {
      Case{"empty package", [](VerifyPackage& t) { t.package = t.fixture.WritePackage(""); }},
      Case{"package over 64 MiB",
           [](VerifyPackage& t) {
             t.package = t.fixture.WritePackage(std::string(kMaxPackageBytes + 1, 'x'));
           }},
      Case{"package is a symlink",
           [](VerifyPackage& t) {
             t.root.Symlink(t.package, "/fixture/link.pkg");
             t.package = t.root.Real("/fixture/link.pkg");
           }},
      Case{"other developer",
           [](VerifyPackage& t) {
             t.fixture.SetOutput(
                 "pkgutil-signature",
                 PackageFixture::SignatureOutput("Developer ID Installer: Other (ZZZZZ99999)"));
           }},
      Case{"no installer line",
           [team](VerifyPackage& t) {
             t.fixture.SetOutput("pkgutil-signature", "Status: no signature (" + team + ")\n");
           }},
      Case{"not stapled", [](VerifyPackage& t) { t.fixture.SetExit("xcrun", 1); }},
      Case{"assessment refused", [](VerifyPackage& t) { t.fixture.SetExit("spctl", 3); }},
      Case{"extra top-level entry",
           [](VerifyPackage& t) { t.root.File("/fixture/expanded/Distribution", "x", 0644); }},
      Case{"payload 0775",
           [](VerifyPackage& t) { t.root.Chmod("/fixture/expanded/Payload", 0775); }},
      Case{"scripts folder without element",
           [](VerifyPackage& t) {
             t.fixture.package_info = quinda::testing::PackageInfoXML("1.2.3", false);
             t.fixture.WriteExpanded();
           }},
      Case{"element without scripts folder",
           [](VerifyPackage& t) {
             t.fixture.scripts = false;
             t.fixture.WriteExpanded();
           }},
      Case{"script with trailing space",
           [](VerifyPackage& t) {
             t.fixture.script = std::string(kPostinstallScript) + " ";
             t.fixture.WriteExpanded();
           }},
      Case{"script changed",
           [](VerifyPackage& t) {
             t.fixture.script =
                 "#!/bin/sh\nexec \"/Library/Application Support/Quinda/"
                 "quinda-maintenance\" --initialize-usagE\n";
             t.fixture.WriteExpanded();
           }},
      Case{"script 0775",
           [](VerifyPackage& t) { t.root.Chmod("/fixture/expanded/Scripts/postinstall", 0775); }},
      Case{
          "file beside the script",
          [](VerifyPackage& t) { t.root.File("/fixture/expanded/Scripts/preinstall", "x", 0755); }},
      Case{"package version differs",
           [](VerifyPackage& t) {
             t.fixture.package_info = quinda::testing::PackageInfoXML("1.2.4");
             t.fixture.WriteExpanded();
           }},
      Case{"manifest of another version",
           [](VerifyPackage& t) {
             t.fixture.manifest = quinda::testing::ManifestJSON(t.fixture.files, "1.2.4", "1.2.3");
             t.fixture.WriteExpanded();
           }},
      Case{"payload file changed",
           [](VerifyPackage& t) {
             t.root.File("/fixture/expanded/Payload/usr/local/share/quinda/NOTICE",
                         "notice text!\n", 0644);
           }},
      Case{"extra payload file",
           [](VerifyPackage& t) {
             t.root.File("/fixture/expanded/Payload/usr/local/bin/evil", "x", 0755);
           }},
      Case{"gate in bill of materials",
           [](VerifyPackage& t) {
             t.fixture.SetOutput(
                 "lsbom", t.fixture.bom + "./Library/Application Support/Quinda/usage.lock\n");
           }},
      Case{"unlisted bill of materials entry",
           [](VerifyPackage& t) {
             t.fixture.SetOutput("lsbom", t.fixture.bom + "./usr/local/bin/evil\n");
           }},
      Case{"signature refused", [](VerifyPackage& t) { t.fixture.SetExit("codesign", 1); }},
      Case{"one architecture", [](VerifyPackage& t) { t.fixture.SetOutput("lipo", "arm64\n"); }},
      Case{"third architecture",
           [](VerifyPackage& t) { t.fixture.SetOutput("lipo", "arm64 x86_64 i386\n"); }},
      Case{"expansion fails", [](VerifyPackage& t) { t.root.Remove("/fixture/expanded"); }},
  };
  for (const auto& c : cases) {
    // Every case starts from the good package.
    fixture.Reset();
    // The test framework calls SetUp once per test, not per case, so the loop has to do it itself
    // after the reset.
    SetUp();
    c.change(*this);
    auto v = verify();
    ASSERT_FALSE(v) << c.name;
    // Tool failures must carry the same error as content that does not match, for instance exit
    // code 1 from xcrun, so a caller has one error to test for.
    EXPECT_TRUE(v.error().Is(ErrPackage())) << c.name << ": " << v.error().Message();
    // Holds trivially for cases refused before the folder is made, such as the empty package; for
    // the later ones it tests the removal by Verified's destructor.
    EXPECT_TRUE(tempEmpty()) << c.name << ": the temporary folder was left behind";
  }
}

TEST_F(VerifyPackage, LipoOrderDoesNotMatter) {
  // Has no closing newline, so the last word runs to the end of the text, which takes the branch
  // where no further separator is found.
  fixture.SetOutput("lipo", "arm64 x86_64");
  // VerifyExecutable itself uses only the last part of the path, and the tools are the fixture's.
  // "other" has no signing identifier and is refused by its name, although the tools are set up
  // the same way.
  EXPECT_TRUE(VerifyExecutable(Context::Background(), settings, root.Real("/x/quinda")));
  EXPECT_FALSE(VerifyExecutable(Context::Background(), settings, root.Real("/x/other")));
}

}  // namespace
}  // namespace quinda::macpackage
