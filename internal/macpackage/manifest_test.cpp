/*
 * Checks the manifest decoder and the payload verifier against small releases built in memory and
 * on disk. The decoder tests start from one valid JSON text and alter a single detail per case, so
 * a refusal points to the rule that detail breaks. The Payload tests write a release tree under a
 * temporary root, decode the manifest made from the same file list, and expect VerifyPayload to
 * accept the tree until one thing in it changes. Expected outcomes sit next to the inputs, and
 * limits are tried at the last accepted value and the first refused one.
 */
#include "internal/macpackage/manifest.hpp"

#include <gtest/gtest.h>

#include <array>

#include "internal/base/sha256.hpp"
#include "internal/macpackage/errors.hpp"
#include "internal/macpackage/testing/package_fixture.hpp"
#include "internal/sys/error.hpp"

namespace quinda::macpackage {
namespace {

using quinda::testing::FixtureFile;
using quinda::testing::ManifestJSON;

// Contents are one byte each, so the listed sizes add up to 4 while the digests are real ones
// computed by ManifestJSON.
const std::vector<FixtureFile> kFour = {
    {"usr/local/bin/quinda", "a", 0755},
    {"Library/Application Support/Quinda/quinda-maintenance", "b", 0755},
    {"usr/local/share/quinda/LICENSE", "c", 0644},
    {"usr/local/share/quinda/NOTICE", "d", 0644},
};

// The digest is 64 copies of 'e', well formed but belonging to no content. That is enough here
// because decoding checks the form of an entry and opens no payload file. The mode is printed in
// decimal, so callers pass 493 for 0755 and 420 for 0644.
std::string fileJSON(const std::string& path, int64_t size, unsigned mode) {
  // Doubled braces are fmt's escape for a literal brace; the single pairs are the four arguments.
  return fmt::format(R"({{"path":"{}","size":{},"sha256":"{}","mode":{}}})", path, size,
                     std::string(64, 'e'), mode);
}

// A manifest with the four required files and any extra entries as raw JSON.
std::string withEntries(const std::vector<std::string>& extra,
                        const std::string& arch = R"(["arm64","amd64"])") {
  // Each required entry has size 1. The cap cases below rely on this: the other three files
  // contribute exactly 3 bytes to the total.
  std::string list = fileJSON("usr/local/bin/quinda", 1, 493) + "," +
                     fileJSON("Library/Application Support/Quinda/quinda-maintenance", 1, 493) +
                     "," + fileJSON("usr/local/share/quinda/LICENSE", 1, 420) + "," +
                     fileJSON("usr/local/share/quinda/NOTICE", 1, 420);
  // Entries go in unchecked and in the given order after the four required ones, so a case can add
  // a duplicate or a forbidden path.
  for (const auto& e : extra) list += "," + e;
  // The architectures value is pasted in as raw JSON, which lets a case change its order or length
  // without editing the finished text.
  return R"({"schema_version":"quinda.mac-release.v1","version":"1.2.3","package_version":"1.2.3",)"
         R"("commit":")" +
         std::string(40, 'c') + R"(","architectures":)" + arch + R"(,"files":[)" + list + "]}";
}

TEST(Manifest, DecodesAndDigestsRawBytes) {
  std::string json = ManifestJSON(kFour);
  auto m = DecodeManifest(json, "", "", "");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->manifest.version, "1.2.3");
  EXPECT_EQ(m->manifest.files.size(), 4u);
  EXPECT_EQ(m->manifest.files[0].mode, 0755u);
  EXPECT_EQ(m->digest, sha256::HexDigest(json));
  // A trailing space leaves the JSON meaning the same but changes the bytes. The digest must
  // differ, since it identifies the exact text and not the decoded values.
  auto spaced = DecodeManifest(json + " ", "", "", "");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->digest, m->digest);
  // Empty expectations are skipped, so each refusal below comes from the one expectation that is
  // filled in. "1.2" against "1.2.3" shows that a matching prefix is not enough.
  EXPECT_TRUE(DecodeManifest(json, "1.2.3", "1.2.3", std::string(40, 'c')));
  EXPECT_FALSE(DecodeManifest(json, "1.2.4", "", ""));
  EXPECT_FALSE(DecodeManifest(json, "", "1.2", ""));
  EXPECT_FALSE(DecodeManifest(json, "", "", std::string(40, 'd')));
}

TEST(Manifest, SizeLimits) {
  // Pad with white space inside the document to reach exact sizes.
  std::string base = ManifestJSON(kFour);
  // Takes off the closing brace, adds n - base.size() spaces and puts the brace back, giving
  // exactly n bytes of valid JSON. n must not be below base.size(), or the unsigned subtraction
  // wraps around.
  auto padded = [&](std::size_t n) {
    return base.substr(0, base.size() - 1) + std::string(n - base.size(), ' ') + "}";
  };
  // 65536 bytes are accepted and 65537 refused, so the decoder's own limit is half of
  // kManifestReadCap. The last call goes one byte past that read cap as well.
  EXPECT_TRUE(DecodeManifest(padded(65536), "", "", ""));
  EXPECT_FALSE(DecodeManifest(padded(65537), "", "", ""));
  EXPECT_FALSE(DecodeManifest(padded(131073), "", "", ""));
}

TEST(Manifest, FormatRules) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  std::string base = withEntries({});
  // Works on a fresh copy of base and changes only the first match, so cases never build on each
  // other. The text searched for must occur in base: otherwise find gives npos and
  // std::string::replace throws std::out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::vector<std::string> many;
  // 509 extra entries and the 4 required ones make 513. Their sizes add up to only 513 bytes, far
  // below the total cap, so the count is what gets the manifest refused.
  for (int i = 0; i < 509; ++i) {
    many.push_back(
        fileJSON("usr/local/share/quinda/third_party_licenses/f" + std::to_string(i), 1, 420));
  }
  const std::array cases = {
      Case{"four required", base, true},
      Case{"reversed architectures", withEntries({}, R"(["amd64","arm64"])"), false},
      Case{"one architecture", withEntries({}, R"(["arm64"])"), false},
      Case{"three files", replace("," + fileJSON("usr/local/share/quinda/NOTICE", 1, 420), ""),
           false},
      Case{"513 files", withEntries(many), false},
      Case{"total exactly at the cap",
           replace(fileJSON("usr/local/bin/quinda", 1, 493),
                   fileJSON("usr/local/bin/quinda", 134217725, 493)),
           true},
      Case{"total one over the cap",
           replace(fileJSON("usr/local/bin/quinda", 1, 493),
                   fileJSON("usr/local/bin/quinda", 134217726, 493)),
           false},
      Case{"dot-dot element",
           withEntries({fileJSON("usr/local/share/quinda/third_party_licenses/../x", 1, 420)}),
           false},
      Case{"empty element",
           withEntries({fileJSON("usr/local/share/quinda/third_party_licenses/a//b", 1, 420)}),
           false},
      Case{"trailing slash",
           withEntries({fileJSON("usr/local/share/quinda/third_party_licenses/a/", 1, 420)}),
           false},
      Case{"remainder 240",
           withEntries({fileJSON(
               "usr/local/share/quinda/third_party_licenses/" + std::string(240, 'x'), 1, 420)}),
           true},
      Case{"remainder 241",
           withEntries({fileJSON(
               "usr/local/share/quinda/third_party_licenses/" + std::string(241, 'x'), 1, 420)}),
           false},
      Case{"odd character",
           withEntries({fileJSON("usr/local/share/quinda/third_party_licenses/a b", 1, 420)}),
           false},
      Case{"unlisted path", withEntries({fileJSON("usr/local/bin/other", 1, 493)}), false},
      Case{"path twice", withEntries({fileJSON("usr/local/share/quinda/NOTICE", 1, 420)}), false},
      Case{"command mode 420",
           replace(fileJSON("usr/local/bin/quinda", 1, 493),
                   fileJSON("usr/local/bin/quinda", 1, 420)),
           false},
      Case{"license mode 493",
           replace(fileJSON("usr/local/share/quinda/LICENSE", 1, 420),
                   fileJSON("usr/local/share/quinda/LICENSE", 1, 493)),
           false},
      Case{"size 0",
           replace(fileJSON("usr/local/bin/quinda", 1, 493),
                   fileJSON("usr/local/bin/quinda", 0, 493)),
           false},
      Case{"upper digest", replace(std::string(64, 'e'), std::string(64, 'E')), false},
      Case{"mode negative", replace(R"("mode":493)", R"("mode":-493)"), false},
      Case{"file member null", replace(R"("mode":493)", R"("mode":null)"), false},
      Case{"file extra member", replace(R"("mode":493)", R"("mode":493,"x":1)"), false},
      Case{"top extra member", replace(R"("commit")", R"("x":1,"commit")"), false},
      Case{"duplicate member",
           replace(R"("version":"1.2.3")", R"("version":"1.2.3","version":"1.2.3")"), false},
      Case{"version with suffix", replace(R"("version":"1.2.3")", R"("version":"1.2.3-rc.1")"),
           true},
      Case{"version leading zero", replace(R"("version":"1.2.3")", R"("version":"1.02.3")"), false},
      Case{"version long number",
           replace(R"("version":"1.2.3")", R"("version":"12345678901234.2.3")"), true},
      Case{"package version five groups",
           replace(R"("package_version":"1.2.3")", R"("package_version":"1.2.3.4.5")"), false},
      Case{"package version four groups",
           replace(R"("package_version":"1.2.3")", R"("package_version":"01.2.3.4")"), true},
      Case{"upper commit", replace(std::string(40, 'c'), std::string(40, 'C')), false},
      Case{"schema", replace("quinda.mac-release.v1", "quinda.mac-release.v2"), false},
      Case{"files null", replace(base.substr(base.find("\"files\":")), R"("files":null})"), false},
  };
  // A refusal must also carry ErrPackage, so a case that fails with some other kind of error does
  // not count as correct.
  for (const auto& c : cases) {
    auto r = DecodeManifest(c.json, "", "", "");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrPackage())) << c.name;
    }
  }
  // Each of two 128 MiB files is allowed, together they exceed the total.
  std::string two = replace(fileJSON("usr/local/bin/quinda", 1, 493),
                            fileJSON("usr/local/bin/quinda", 134217728, 493));
  // Edits two directly because the replace helper would start again from base and lose the first
  // change. The sizes now add up to 2 * 134217728 + 2.
  two.replace(two.find(fileJSON("usr/local/share/quinda/NOTICE", 1, 420)),
              fileJSON("usr/local/share/quinda/NOTICE", 1, 420).size(),
              fileJSON("usr/local/share/quinda/NOTICE", 134217728, 420));
  EXPECT_FALSE(DecodeManifest(two, "", "", ""));
}

TEST(Manifest, AllowedPathsSorted) {
  auto m = DecodeManifest(ManifestJSON(quinda::testing::DefaultReleaseFiles()), "", "", "");
  ASSERT_TRUE(m);
  auto paths = AllowedPaths(m->manifest);
  // Five listed files plus the manifest's own path, which is not an entry in its own file list.
  ASSERT_EQ(paths.size(), 6u);
  // Byte order puts upper-case 'L' before the 'u' of usr, and within the Quinda folder 'q' before
  // 'r'. A sort that ignored case or followed a locale could give another order.
  EXPECT_EQ(paths[0], "Library/Application Support/Quinda/quinda-maintenance");
  EXPECT_EQ(paths[1], "Library/Application Support/Quinda/release.json");
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

// Holds a good release tree at /p with the decoded manifest that describes it. Tampering calls
// SetUp again for each case, so SetUp has to rebuild the tree and both data members from nothing.
class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    files = quinda::testing::DefaultReleaseFiles();
    auto decoded = DecodeManifest(ManifestJSON(files), "", "", "");
    ASSERT_TRUE(decoded);
    manifest = decoded->manifest;
    root.Dir("/p", 0755);
    for (const auto& f : files) {
      std::string logical = "/p/" + f.path;
      // The parent folder comes before the file. Folders get 0755 because a group-writable one
      // makes the payload fail, as the 0775 case shows.
      root.Dir(logical.substr(0, logical.rfind('/')), 0755);
      root.File(logical, f.content, f.mode);
    }
    // Written separately because the file list does not contain the manifest, although the
    // verifier expects it in the tree with mode 0644.
    root.File("/p/" + std::string(kManifestPath), ManifestJSON(files), 0644);
  }
  std::string payload() { return root.Real("/p"); }

  quinda::testing::TestRoot root;
  std::vector<FixtureFile> files;
  Manifest manifest;
};

TEST_F(Payload, GoodPayloadPasses) {
  auto st = VerifyPayload(payload(), manifest);
  EXPECT_TRUE(st) << st.error().Message();
}

// Each case makes one change to a good tree and must be refused. "command program bytez" has the
// same 21 bytes as the original length, so only the digest can reveal it, while the version ending
// in "!" is 22 bytes long. Mode 04755 keeps the ordinary permission bits at 0755 and adds only the
// special bit.
TEST_F(Payload, Tampering) {
  struct Case {
    const char* name;
    std::function<void(const quinda::testing::TestRoot&)> change;
  };
  const std::array cases = {
      Case{"extra file", [](auto& r) { r.File("/p/usr/local/bin/extra", "x", 0755); }},
      Case{"symlink",
           [](auto& r) {
             // The link points to a name that exists beside it, so it is not refused for being
             // broken. An unlisted link has no place in the tree.
             r.Symlink("LICENSE", "/p/usr/local/share/quinda/third_party_licenses/fmt/link");
           }},
      Case{"folder 0775", [](auto& r) { r.Chmod("/p/usr/local/share", 0775); }},
      Case{"two hard links",
           [](auto& r) {
             // The second name lives outside the payload: only the link count differs.
             r.Remove("/outside");
             // The link raises NOTICE's link count to 2 and leaves its bytes, size and mode alone.
             // A failed ASSERT here leaves only this lambda, and the loop carries on.
             ASSERT_EQ(::link(r.Real("/p/usr/local/share/quinda/NOTICE").c_str(),
                              r.Real("/outside").c_str()),
                       0);
           }},
      Case{"one byte more",
           [](auto& r) { r.File("/p/usr/local/bin/quinda", "command program bytes!", 0755); }},
      Case{"different digest",
           [](auto& r) { r.File("/p/usr/local/bin/quinda", "command program bytez", 0755); }},
      Case{"group-writable file",
           [](auto& r) { r.Chmod("/p/usr/local/share/quinda/NOTICE", 0664); }},
      Case{"set-user bit", [](auto& r) { r.Chmod("/p/usr/local/bin/quinda", 04755); }},
      Case{"manifest 0600",
           [](auto& r) { r.Chmod("/p/Library/Application Support/Quinda/release.json", 0600); }},
      Case{"missing listed file", [](auto& r) { r.Remove("/p/usr/local/share/quinda/NOTICE"); }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case changed. Without this, an extra file left in /p would make the
    // following cases fail for the wrong reason.
    root.Remove("/p");
    root.Remove("/outside");
    SetUp();
    c.change(root);
    auto st = VerifyPayload(payload(), manifest);
    EXPECT_FALSE(st) << c.name;
  }
}

TEST_F(Payload, ReadBoundedAndVerifyFile) {
  root.File("/f", "12345", 0644);
  // The bound is inclusive: five bytes fit a maximum of 5 and are refused at 4, not cut short.
  EXPECT_EQ(*ReadBounded(root.Real("/f"), 5), "12345");
  EXPECT_TRUE(ReadBounded(root.Real("/f"), 4).error().Is(ErrPackage()));
  root.Symlink(root.Real("/f"), "/l");
  // The link leads to the same five bytes that were just accepted, so it is refused for being a
  // link.
  EXPECT_TRUE(ReadBounded(root.Real("/l"), 5).error().Is(ErrPackage()));
  EXPECT_TRUE(ReadBounded(root.Real("/none"), 5).error().Is(ErrPackage()));

  EXPECT_TRUE(VerifyFile(root.Real("/f"), "f", 5, sha256::HexDigest("12345"), 0644));
  // The digest matches the first four bytes of the file. A check that read only the stated size
  // would accept this, so the real size has to be compared too.
  EXPECT_FALSE(VerifyFile(root.Real("/f"), "f", 4, sha256::HexDigest("1234"), 0644));
  // Modes must match exactly; 0600 is refused even though it grants less than the file's 0644.
  EXPECT_FALSE(VerifyFile(root.Real("/f"), "f", 5, sha256::HexDigest("12345"), 0600));
  EXPECT_FALSE(VerifyFile(root.Real("/f"), "f", 5, sha256::HexDigest("12346"), 0644));
  EXPECT_FALSE(VerifyFile(root.Real("/l"), "l", 5, sha256::HexDigest("12345"), 0644));
}

}  // namespace
}  // namespace quinda::macpackage
