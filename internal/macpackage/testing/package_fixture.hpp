// A release fixture for tests: payload files, their manifest, an expanded
// installer package, and fake macOS tools that serve it.
//
// The fake tools are shell scripts. They run with the fixed tool environment,
// so everything they need is baked into them as absolute paths: a control
// folder whose files say what each tool prints and how it exits, a log of
// every call, and the expanded tree that the fake pkgutil copies out.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "internal/base/sha256.hpp"
#include "internal/macpackage/manifest.hpp"
#include "internal/macpackage/tools.hpp"
#include "internal/macpackage/verify.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::testing {

// One payload file. Size and digest are not stored but derived from content when the manifest is
// written.
struct FixtureFile {
  std::string path;  // payload-relative
  std::string content;
  unsigned mode = 0644;
};

// The four required files and one third-party licence. Tests depend on these exact values:
// changing the number of files alters the path count they expect, and the command's 21-byte
// content has a same-length variant in the tampering cases.
inline std::vector<FixtureFile> DefaultReleaseFiles() {
  return {
      {"usr/local/bin/quinda", "command program bytes", 0755},
      {"Library/Application Support/Quinda/quinda-maintenance", "helper program bytes", 0755},
      {"usr/local/share/quinda/LICENSE", "license text\n", 0644},
      {"usr/local/share/quinda/NOTICE", "notice text\n", 0644},
      {"usr/local/share/quinda/third_party_licenses/fmt/LICENSE.txt", "fmt license\n", 0644},
  };
}

// Takes size and digest from each file's content, so the manifest agrees with a tree written from
// the same list. Modes come out in decimal: 0755 is written as 493. Strings are inserted without
// JSON escaping, so paths and versions must not contain quotes or backslashes.
inline std::string ManifestJSON(const std::vector<FixtureFile>& files,
                                const std::string& version = "1.2.3",
                                const std::string& package_version = "1.2.3",
                                const std::string& commit = std::string(40, 'c')) {
  std::string list;
  for (const auto& f : files) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"path":"{}","size":{},"sha256":"{}","mode":{}}})", f.path,
                        f.content.size(), sha256::HexDigest(f.content), f.mode);
  }
  return fmt::format(
      R"({{"schema_version":"quinda.mac-release.v1","version":"{}","package_version":"{}",)"
      R"("commit":"{}","architectures":["arm64","amd64"],"files":[{}]}})",
      version, package_version, commit, list);
}

// With scripts false the whole scripts element is left out. The file count and installed size are
// fixed text and do not follow the fixture's files.
inline std::string PackageInfoXML(const std::string& version = "1.2.3", bool scripts = true) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<pkg-info overwrite-permissions=\"true\" identifier=\"software.tarnwick.quinda.cli\" "
      "version=\"{}\" format-version=\"2\" install-location=\"/\" auth=\"root\">\n"
      "    <payload numberOfFiles=\"12\" installKBytes=\"9000\"/>\n"
      "{}"
      "</pkg-info>\n",
      version,
      scripts ? "    <scripts>\n        <postinstall file=\"./postinstall\" timeout=\"600\"/>\n"
                "    </scripts>\n"
              : "");
}

// The lsbom -s listing of a package carrying these files and the manifest.
inline std::string BomListing(const std::vector<FixtureFile>& files) {
  // The set removes folders shared by several files and keeps the lines in byte order.
  std::set<std::string> entries = {"."};
  auto add = [&](std::string p) {
    // Adds the path and then each parent. "usr/local/bin/quinda" gives ./usr/local/bin/quinda,
    // ./usr/local/bin, ./usr/local and ./usr; the root "." is already in the set.
    while (true) {
      entries.insert("./" + p);
      auto slash = p.rfind('/');
      if (slash == std::string::npos) break;
      p = p.substr(0, slash);
    }
  };
  add(std::string(macpackage::kManifestPath));
  for (const auto& f : files) add(f.path);
  std::string out;
  for (const auto& e : entries) out += e + "\n";
  return out;
}

// Tests edit the public fields, then call WriteExpanded and InstallTools to put them on disk. The
// fields are independent after Reset: changing files does not update manifest or bom, which lets a
// test create a mismatch but means a consistent change must set each one. The TestRoot is held by
// reference and must outlive the fixture.
class PackageFixture {
 public:
  explicit PackageFixture(const TestRoot& root) : root_(root) { Reset(); }

  // Back to the good release, with no control file left from before.
  void Reset() {
    // This also deletes the tools' .out files, so InstallTools has to run again afterwards. The
    // expanded tree and the package file stay until they are written again.
    root_.Remove("/fixture/control");
    root_.Remove("/fixture/log");
    root_.Dir("/fixture/control", 0755);
    files = DefaultReleaseFiles();
    manifest = ManifestJSON(files);
    package_info = PackageInfoXML();
    bom = BomListing(files);
    scripts = true;
    script = std::string(macpackage::kPostinstallScript);
  }

  std::vector<FixtureFile> files;
  std::string manifest;
  std::string package_info;
  std::string bom;
  // Decides only whether WriteExpanded creates the Scripts folder. The scripts element inside
  // package_info is set separately.
  bool scripts = true;
  std::string script{macpackage::kPostinstallScript};

  std::string Control(const std::string& name) const {
    return root_.Real("/fixture/control/" + name);
  }
  // What a fake tool prints, or how it exits.
  void SetOutput(const std::string& tool, const std::string& out) const {
    // The name is that of the control file, not always of a tool: pkgutil reads pkgutil-signature
    // and pkgutil-pkginfo, depending on its first argument.
    root_.File("/fixture/control/" + tool + ".out", out, 0644);
  }
  void SetExit(const std::string& tool, int code) const {
    // Once this file exists the tool logs its call and exits at once without printing, even for
    // code 0. For pkgutil this covers every subcommand.
    root_.File("/fixture/control/" + tool + ".exit", std::to_string(code) + "\n", 0644);
  }
  std::string Log() const {
    // If no tool has run yet there is no log, the stream does not open, and the result is an empty
    // string.
    std::ifstream in(root_.Real("/fixture/log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Only the first certificate of the chain varies, so a test can present another signer while the
  // rest of the output stays good.
  static std::string SignatureOutput(const std::string& leaf) {
    return "Package \"quinda.pkg\":\n"
           "   Status: signed by a developer certificate issued by Apple for distribution\n"
           "   Notarization: trusted by the Apple notary service\n"
           "   Signed with a trusted timestamp on: 2025-01-01 00:00:00 +0000\n"
           "   Certificate Chain:\n"
           "    1. " +
           leaf +
           "\n"
           "       Expires: 2030-01-01 00:00:00 +0000\n"
           "       SHA256 Fingerprint:\n"
           "           00 11 22\n"
           "       ------------------------------------------------------------------------\n"
           "    2. Developer ID Certification Authority\n"
           "    3. Apple Root CA\n";
  }

  // Writes the expanded package tree that the fake pkgutil copies out.
  void WriteExpanded() const {
    // Starts from an empty tree so that files from an earlier release do not linger as unlisted
    // extras.
    root_.Remove("/fixture/expanded");
    root_.Dir("/fixture/expanded", 0755);
    root_.Dir("/fixture/expanded/Payload", 0755);
    for (const auto& f : files) {
      DirsFor("/fixture/expanded/Payload/" + f.path);
      root_.File("/fixture/expanded/Payload/" + f.path, f.content, f.mode);
    }
    DirsFor("/fixture/expanded/Payload/" + std::string(macpackage::kManifestPath));
    // Writes the manifest field as it stands, even when it no longer matches files.
    root_.File("/fixture/expanded/Payload/" + std::string(macpackage::kManifestPath), manifest,
               0644);
    root_.File("/fixture/expanded/PackageInfo", package_info, 0644);
    // Placeholder bytes are enough, because the fake lsbom prints its control file and never reads
    // this one.
    root_.File("/fixture/expanded/Bom", "bom", 0644);
    if (scripts) {
      root_.Dir("/fixture/expanded/Scripts", 0755);
      root_.File("/fixture/expanded/Scripts/postinstall", script, 0755);
    }
  }

  // A package file (its bytes do not matter to the fakes).
  std::string WritePackage(const std::string& bytes = "xar!package") const {
    root_.File("/fixture/quinda.pkg", bytes, 0644);
    return root_.Real("/fixture/quinda.pkg");
  }

  // Installs the fake tools with good defaults and returns their paths.
  macpackage::ToolPaths InstallTools() const {
    root_.Dir("/fixture/bin", 0755);
    SetOutput("pkgutil-signature", SignatureOutput("Developer ID Installer: Tarnwick Software (" +
                                                   std::string(macpackage::DefaultTeamID()) + ")"));
    SetOutput("lipo", "x86_64 arm64\n");
    // Copies bom as it is now. A later change to the field needs another SetOutput or InstallTools
    // call to reach the tool.
    SetOutput("lsbom", bom);
    macpackage::ToolPaths t;
    // For --expand-full, $3 is the destination after the option and the package. cp -a keeps modes
    // and symbolic links, so faults planted in the tree survive the copy. The --pkg-info output
    // has no default here; a test that needs it sets pkgutil-pkginfo first.
    t.pkgutil = Tool("pkgutil",
                     "case \"$1\" in\n"
                     "  --check-signature) cat \"$C/pkgutil-signature.out\" ;;\n"
                     "  --expand-full) cp -a \"" +
                         root_.Real("/fixture/expanded") +
                         "\" \"$3\" || exit 1 ;;\n"
                         "  --pkg-info) cat \"$C/pkgutil-pkginfo.out\" ;;\n"
                         "esac\n");
    // An empty body leaves a tool that logs its call and succeeds without output.
    t.xcrun = Tool("xcrun", "");
    t.spctl = Tool("spctl", "");
    t.lsbom = Tool("lsbom", "cat \"$C/lsbom.out\"\n");
    t.codesign = Tool("codesign", "");
    t.lipo = Tool("lipo", "cat \"$C/lipo.out\"\n");
    t.installer = Tool("installer", "");
    return t;
  }

 private:
  void DirsFor(const std::string& logical_file) const {
    auto slash = logical_file.rfind('/');
    root_.Dir(logical_file.substr(0, slash), 0755);
  }
  std::string Tool(const std::string& name, const std::string& body) const {
    // The call is logged before the exit file is looked at, so failing calls appear in the log
    // too. $* joins the arguments with spaces, so "a b" and "a", "b" look alike there. The closing
    // exit 0 hides a failed cat in the body, while the failed copy in pkgutil exits explicitly.
    std::string script = "#!/bin/sh\nC=\"" + root_.Real("/fixture/control") + "\"\n" + "echo \"" +
                         name + " $*\" >> \"" + root_.Real("/fixture/log") + "\"\n" +
                         "if [ -f \"$C/" + name + ".exit\" ]; then exit $(cat \"$C/" + name +
                         ".exit\"); fi\n" + body + "exit 0\n";
    root_.File("/fixture/bin/" + name, script, 0755);
    return root_.Real("/fixture/bin/" + name);
  }

  const TestRoot& root_;
};

}  // namespace quinda::testing
