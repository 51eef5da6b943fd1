/*
 * Decides whether a macOS installer package is acceptable by running Apple's command-line tools on
 * it and comparing its expanded content with the manifest it carries. Verify drives the sequence:
 * signer, stapled ticket and system assessment are checked on the package file first, and only
 * then is it expanded into a temporary folder. There the layout, PackageInfo, manifest, payload,
 * bill of materials and the two executables follow in that order, and the first failure ends the
 * run. A Verified object owns the temporary folder from its creation, so early returns and a later
 * Close go through the same removal.
 */
#include "internal/macpackage/verify.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/json/utf8.hpp"
#include "internal/macpackage/errors.hpp"
#include "internal/macpackage/xml_tokens.hpp"
#include "internal/sys/dir_listing.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"

#ifndef QUINDA_APPLE_TEAM_ID
#define QUINDA_APPLE_TEAM_ID "TARNWICK00"
#endif

namespace quinda::macpackage {
namespace {

// Sizes in bytes: 128 KiB for PackageInfo, handed to ReadBounded, and 256 KiB for the lsbom
// listing, compared in CheckBomListing once the text is in memory.
constexpr std::size_t kPackageInfoCap = 131072;
constexpr std::size_t kBomListingCap = 262144;
// Written without a leading "./", so it compares directly with manifest paths, and with listing
// lines once their prefix is cut. The package must not deliver this path itself.
constexpr std::string_view kGatePayloadPath = "Library/Application Support/Quinda/usage.lock";

// Steps over one whole sequence at a time; a length of 0 marks a malformed or cut-off one. The
// cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative and pass
// the ASCII test. Empty text is valid.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = json::utf8::SequenceLength(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A team identifier goes inside a quoted requirement and a parenthesised
// certificate name: letters and digits only, so it can never change either.
bool validTeamID(std::string_view team) {
  // The empty check is needed because all_of is true for an empty range. Explicit ranges keep the
  // result independent of the locale, unlike isalnum.
  return !team.empty() && team.size() <= 32 && std::all_of(team.begin(), team.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// An attribute with a prefix is passed over, so a:file does not count as file. The pointer refers
// into the token's own list and is good only while that token lives.
const XmlAttr* findAttr(const XmlToken& t, std::string_view local) {
  for (const auto& a : t.attrs) {
    if (a.prefix.empty() && a.local == local) return &a;
  }
  return nullptr;
}

// The four characters XML counts as white space; an empty string is blank too.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// For "usr/local/bin/quinda" this adds "usr/local/bin", "usr/local" and "usr". The test for slash
// > 0 stops at a leading slash, so no empty name gets into the set.
void addAncestors(std::set<std::string, std::less<>>& set, std::string_view path) {
  std::size_t slash = path.rfind('/');
  while (slash != std::string_view::npos && slash > 0) {
    path = path.substr(0, slash);
    set.emplace(path);
    slash = path.rfind('/');
  }
}

// The AppleDouble name macOS tools use for a file's extended attributes: "usr/local/bin/quinda"
// gives "usr/local/bin/._quinda", and "usr" gives "._usr".
std::string companion(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "._" + std::string(path);
  return std::string(path.substr(0, slash + 1)) + "._" + std::string(path.substr(slash + 1));
}

// The setting wins, then a non-empty TMPDIR, then /tmp.
Result<std::string> makeTempDir(const VerifySettings& s) {
  std::string base = s.temp_dir;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  std::string tmpl = base + "/quinda-package-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and tmpl is the
  // real path afterwards. The folder is created with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(sys::ErrnoError("mkdtemp", tmpl, errno));
  return tmpl;
}

// Uses the error_code overload because Close runs this from a destructor, where an escaping
// exception would end the program. A path that is already gone is no error.
quinda::Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error::Msg("remove " + path + ": " + ec.message()));
  return {};
}

}  // namespace

std::string_view DefaultTeamID() {
  return QUINDA_APPLE_TEAM_ID;
}

// The leading "=" tells codesign -R that the argument is the requirement text and not a file name.
// Both values go in without escaping, so a caller must rule out quotes first; VerifyExecutable
// does that with validTeamID and takes the identifier from a constant.
std::string SigningRequirement(std::string_view team_id, std::string_view identifier) {
  return "=anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(team_id) +
         "\" and identifier \"" + std::string(identifier) + "\"";
}

// The exchange leaves the source with an empty temp_, so its destructor removes nothing. A plain
// move would leave that string unspecified, and the folder could be deleted under its new owner.
Verified::Verified(Verified&& o) noexcept
    : manifest(std::move(o.manifest)),
      manifest_digest(std::move(o.manifest_digest)),
      payload(std::move(o.payload)),
      initializes_usage(o.initializes_usage),
      temp_(std::exchange(o.temp_, std::string())) {}

Verified& Verified::operator=(Verified&& o) noexcept {
  // Close has to run before temp_ is overwritten, while the old path is still known. Without the
  // self check, assigning an object to itself would delete the folder it still uses.
  if (this != &o) {
    (void)Close();
    manifest = std::move(o.manifest);
    manifest_digest = std::move(o.manifest_digest);
    payload = std::move(o.payload);
    initializes_usage = o.initializes_usage;
    temp_ = std::exchange(o.temp_, std::string());
  }
  return *this;
}

Verified::~Verified() {
  (void)Close();
}

// An empty temp_ means nothing is owned, which makes a second call succeed at once. temp_ is
// cleared only after the removal worked; payload keeps its text and then names a path that no
// longer exists.
quinda::Status Verified::Close() {
  if (temp_.empty()) return {};
  if (auto st = removeTree(temp_); !st) return st;
  temp_.clear();
  return {};
}

namespace detail {

// Looks for the "Certificate Chain:" line and then lets the first line starting with "1. " decide,
// so later entries are not reached. Output without such a line is refused.
bool SignatureOutputAccepted(std::string_view output, std::string_view team_id) {
  if (!validTeamID(team_id)) return false;
  if (output.find("Developer ID Installer:") == std::string_view::npos) return false;
  // The leaf is the first entry of the certificate chain. Its name must end
  // in the team identifier in parentheses: a name that merely contains that
  // text elsewhere (chosen by whoever bought the certificate) does not count.
  const std::string suffix = "(" + std::string(team_id) + ")";
  bool in_chain = false;
  for (std::string_view raw : ascii::Split(output, '\n')) {
    // Only the tool's indentation and a CRLF ending's carriage return go; a
    // vertical tab or form feed is no part of its layout and stays.
    std::string_view line = ascii::Trim(raw, " \t\r");
    if (!in_chain) {
      if (line == "Certificate Chain:") in_chain = true;
      continue;
    }
    if (!line.starts_with("1. ")) continue;
    std::string_view name = line.substr(3);
    if (!name.starts_with("Developer ID Installer: ")) return false;
    std::string_view holder = name.substr(std::string_view("Developer ID Installer: ").size());
    // For "Tarnwick Software (ABCDE12345)" the holder has 30 characters and the suffix 12, so
    // index 17 must be the space before the parenthesis. Requiring a longer holder than suffix
    // keeps that index from wrapping below zero.
    return holder.size() > suffix.size() && holder.ends_with(suffix) &&
           holder[holder.size() - suffix.size() - 1] == ' ';
  }
  return false;
}

namespace {

// The PackageInfo document read token by token: its one pkg-info root and,
// inside it, at most one scripts element with its one postinstall.
struct packageInfoReader {
  using K = XmlToken::Kind;

  // Refers to the caller's flag, so it is set even when the document is refused later on.
  bool& has_scripts;
  PackageInfo info;
  // Number of open elements: 1 inside the root, 2 inside scripts, 3 inside postinstall.
  int depth = 0;
  bool root_seen = false;
  bool root_closed = false;
  bool in_scripts = false;
  int postinstalls = 0;

  // False when the token has no place where it stands.
  bool take(const XmlToken& t) {
    // root_closed comes first because root_seen stays true after the root has ended.
    if (root_closed) return takeAfterRoot(t);
    if (!root_seen) return takeBeforeRoot(t);
    if (in_scripts) return takeInScripts(t);
    return takeInRoot(t);
  }

  // Only white space, comments and processing instructions may follow.
  static bool takeAfterRoot(const XmlToken& t) {
    if (t.kind == K::CharData && blank(t.text)) return true;
    return t.kind == K::Comment || t.kind == K::ProcInst;
  }

  bool takeBeforeRoot(const XmlToken& t) {
    if (t.kind == K::CharData) return blank(t.text);
    if (t.kind != K::StartElement) return true;
    if (t.local != "pkg-info" || t.namespaced) return false;
    const XmlAttr* id = findAttr(t, "identifier");
    const XmlAttr* loc = findAttr(t, "install-location");
    const XmlAttr* ver = findAttr(t, "version");
    // The version only has to be present here; Verify compares its value with the manifest's
    // package version.
    if (id == nullptr || id->value != kPackageIdentifier || loc == nullptr || loc->value != "/" ||
        ver == nullptr) {
      return false;
    }
    info.version = ver->value;
    root_seen = true;
    depth = 1;
    return true;
  }

  // Stricter than the rest of the root: comments and processing instructions fall to the default
  // case and are refused.
  bool takeInScripts(const XmlToken& t) {
    switch (t.kind) {
      case K::StartElement: {
        // Exactly two attributes, together with finding both file and timeout below, leaves no
        // room for a third. The depth test accepts only a direct child of scripts.
        if (postinstalls != 0 || depth != 2 || t.local != "postinstall" || t.namespaced ||
            t.attrs.size() != 2) {
          return false;
        }
        const XmlAttr* file = findAttr(t, "file");
        const XmlAttr* timeout = findAttr(t, "timeout");
        if (file == nullptr || file->value != "./postinstall" || timeout == nullptr ||
            timeout->value != "600") {
          return false;
        }
        ++postinstalls;
        ++depth;
        return true;
      }
      case K::EndElement:
        // The end of postinstall takes depth from 3 to 2 and stays inside; the end of scripts
        // takes it to 1 and hands control back to takeInRoot.
        --depth;
        if (depth == 1) in_scripts = false;
        return true;
      case K::CharData:
        return blank(t.text);
      default:
        return false;
    }
  }

  bool takeInRoot(const XmlToken& t) {
    switch (t.kind) {
      case K::StartElement:
        if (t.local == "scripts") {
          // has_scripts is still true from an earlier element, so a second one is refused, and the
          // depth test refuses one nested in another element. Other elements of the root pass with
          // no look at their content.
          if (has_scripts || depth != 1 || t.namespaced || !t.attrs.empty()) return false;
          has_scripts = true;
          in_scripts = true;
        }
        // Counts scripts as well, so takeInScripts starts at depth 2.
        ++depth;
        break;
      case K::EndElement:
        --depth;
        if (depth == 0) root_closed = true;
        break;
      default:
        break;
    }
    return true;
  }
};

}  // namespace

Result<PackageInfo> CheckPackageInfo(std::string_view xml, bool& has_scripts) {
  has_scripts = false;
  if (!validUtf8(xml)) return Fail(ErrPackage());
  XmlTokenizer tok(xml);
  packageInfoReader reader{has_scripts};
  while (auto t = tok.Next()) {
    if (!reader.take(*t)) return Fail(ErrPackage());
  }
  // The loop ends both at the end of the text and on a syntax error, so Failed has to be asked.
  // root_closed catches an empty or unfinished document.
  if (tok.Failed() || !reader.root_closed) return Fail(ErrPackage());
  // An empty scripts element gets this far with a count of 0.
  if (has_scripts && reader.postinstalls != 1) return Fail(ErrPackage());
  reader.info.initializes_usage = has_scripts;
  return reader.info;
}

// Works from an allow-list of names to the required ones, then reads PackageInfo, and last
// requires that its scripts element and the Scripts folder are both there or both absent.
Result<PackageInfo> CheckExpanded(const std::string& expanded) {
  auto names = sys::SortedNames(expanded);
  if (!names) return Fail(names.error());
  std::set<std::string> seen;
  for (const auto& n : *names) {
    if (n != "Payload" && n != "Scripts" && n != "PackageInfo" && n != "Bom") {
      return Fail(ErrPackage());
    }
    if (!seen.insert(n).second) return Fail(ErrPackage());
    // Lstat does not follow links, so a symbolic link named Payload fails the folder test.
    auto info = sys::Lstat(expanded + "/" + n);
    if (!info) return Fail(ErrPackage());
    if (n == "Payload" || n == "Scripts") {
      // Only the file type bits are masked out, so set-id and sticky bits count too: 0755 passes,
      // 0775 and 01755 do not.
      if ((info->mode & ~static_cast<mode_t>(S_IFMT)) != 0755 || !info->IsDir()) {
        return Fail(ErrPackage());
      }
    } else if (!info->IsRegular() || info->nlink != 1) {
      return Fail(ErrPackage());
    }
  }
  if (!seen.contains("Payload") || !seen.contains("PackageInfo") || !seen.contains("Bom")) {
    return Fail(ErrPackage());
  }
  auto xml = ReadBounded(expanded + "/PackageInfo", kPackageInfoCap);
  if (!xml) return Fail(xml.error());
  bool has_scripts = false;
  auto info = CheckPackageInfo(*xml, has_scripts);
  if (!info) return Fail(info.error());
  if (has_scripts) {
    if (!seen.contains("Scripts")) return Fail(ErrPackage());
    // Exactly one entry, the script itself, byte for byte.
    auto entries = sys::SortedNames(expanded + "/Scripts");
    if (!entries || *entries != std::vector<std::string>{"postinstall"}) return Fail(ErrPackage());
    std::string script = expanded + "/Scripts/postinstall";
    auto st = sys::Lstat(script);
    if (!st || !st->IsRegular() || (st->mode & 07777) != 0755 || st->nlink != 1) {
      return Fail(ErrPackage());
    }
    // A longer file could not equal the constant, so its length serves as the read limit.
    auto body = ReadBounded(script, kPostinstallScript.size());
    if (!body) return Fail(body.error());
    if (*body != kPostinstallScript) return Fail(ErrPackage());
  } else if (seen.contains("Scripts")) {
    return Fail(ErrPackage());
  }
  return info;
}

// Every line must be an allowed path, one of its parent folders, the root ".", or a "._" companion
// of these, and may appear once. Afterwards each allowed path must have been seen.
quinda::Status CheckBomListing(std::string_view listing, const Manifest& m) {
  if (listing.empty() || listing.size() > kBomListingCap) return Fail(ErrPackage());
  auto allowed = AllowedPaths(m);
  std::set<std::string, std::less<>> expected;
  expected.emplace(".");
  for (const auto& p : allowed) {
    if (p == kGatePayloadPath) return Fail(ErrPackage());
    expected.emplace(p);
    addAncestors(expected, p);
  }
  // Kept apart from expected because they are optional extras. Folders get one too:
  // "usr/local/bin" gives "usr/local/._bin".
  std::set<std::string, std::less<>> companions;
  for (const auto& e : expected) {
    if (e != ".") companions.insert(companion(e));
  }
  // Keeps the closing newline from counting as an empty last line, which would be refused as
  // unknown.
  if (listing.back() == '\n') listing.remove_suffix(1);
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : ascii::Split(listing, '\n')) {
    if (line.size() > 1 && line.starts_with("./")) line.remove_prefix(2);
    // Has to be asked separately, because the path could be in expected as the parent folder of a
    // listed file.
    if (line == kGatePayloadPath) return Fail(ErrPackage());
    if (!expected.contains(line) && !companions.contains(line)) return Fail(ErrPackage());
    if (!seen.emplace(line).second) return Fail(ErrPackage());
  }
  for (const auto& p : allowed) {
    if (!seen.contains(p)) return Fail(ErrPackage());
  }
  return {};
}

}  // namespace detail

// The file name picks the identifier, and an unknown name is refused before a tool runs.
quinda::Status VerifyExecutable(const Context& ctx, const VerifySettings& settings,
                                const std::string& path) {
  std::string name = sys::Base(path);
  std::string_view id;
  if (name == "quinda") {
    id = kCommandSigningID;
  } else if (name == "quinda-maintenance") {
    id = kHelperSigningID;
  } else {
    return Fail(ErrPackage());
  }
  if (!validTeamID(settings.team_id)) return Fail(ErrPackage());
  auto sig = RunApple(ctx, settings.tools.codesign,
                      {"--verify", "--strict", "--all-architectures", "-R",
                       SigningRequirement(settings.team_id, id), path},
                      settings.limits);
  if (!sig) return Fail(sig.error());
  auto archs = RunApple(ctx, settings.tools.lipo, {"-archs", path}, settings.limits);
  if (!archs) return Fail(archs.error());
  // The words are views into the lipo output, so archs must outlive them.
  std::vector<std::string_view> words;
  std::string_view rest = *archs;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t\r\n\v\f");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Sorting makes the tool's order irrelevant, while the exact comparison still refuses a missing,
  // extra or repeated architecture.
  std::sort(words.begin(), words.end());
  if (words != std::vector<std::string_view>{"arm64", "x86_64"}) return Fail(ErrPackage());
  return {};
}

Result<Verified> Verify(const Context& ctx, const VerifySettings& settings,
                        const std::string& package, std::string_view expected_version,
                        std::string_view expected_package_version,
                        std::string_view expected_commit) {
  auto st = sys::Lstat(package);
  // A symbolic link is refused, as is a size outside 1 byte to 64 MiB, both ends included.
  if (!st || !st->IsRegular() || st->size < 1 || st->size > kMaxPackageBytes) {
    return Fail(ErrPackage());
  }
  const auto& tools = settings.tools;
  auto sig = RunApple(ctx, tools.pkgutil, {"--check-signature", package}, settings.limits);
  if (!sig) return Fail(sig.error());
  // The tool's success alone does not say which team signed, so its output is read as well.
  if (!detail::SignatureOutputAccepted(*sig, settings.team_id)) return Fail(ErrPackage());
  if (auto r = RunApple(ctx, tools.xcrun, {"stapler", "validate", package}, settings.limits); !r) {
    return Fail(r.error());
  }
  if (auto r =
          RunApple(ctx, tools.spctl, {"--assess", "--type", "install", package}, settings.limits);
      !r) {
    return Fail(r.error());
  }

  auto temp = makeTempDir(settings);
  if (!temp) return Fail(temp.error());
  Verified v;
  v.temp_ = *temp;  // from here on every failure removes it (Verified's destructor)
  // pkgutil creates its destination itself, so this is a name not yet taken inside the new folder.
  const std::string expanded = *temp + "/expanded";
  if (auto r = RunApple(ctx, tools.pkgutil, {"--expand-full", package, expanded}, settings.limits);
      !r) {
    return Fail(r.error());
  }
  auto info = detail::CheckExpanded(expanded);
  if (!info) return Fail(info.error());
  v.payload = expanded + "/Payload";
  v.initializes_usage = info->initializes_usage;

  auto bytes = ReadBounded(v.payload + "/" + std::string(kManifestPath), kManifestReadCap);
  if (!bytes) return Fail(bytes.error());
  auto decoded =
      DecodeManifest(*bytes, expected_version, expected_package_version, expected_commit);
  if (!decoded) return Fail(decoded.error());
  // Ties PackageInfo, which the installer reads, to the manifest's package version, not to its
  // release version.
  if (info->version != decoded->manifest.package_version) return Fail(ErrPackage());
  if (auto p = VerifyPayload(v.payload, decoded->manifest); !p) return Fail(p.error());

  auto bom = RunApple(ctx, tools.lsbom, {"-s", expanded + "/Bom"}, settings.limits);
  if (!bom) return Fail(bom.error());
  if (auto b = detail::CheckBomListing(*bom, decoded->manifest); !b) return Fail(b.error());

  // Comes after VerifyPayload, so codesign and lipo look at files already compared with the
  // manifest.
  for (auto rel : {kCommandPath, kHelperPath}) {
    if (auto e = VerifyExecutable(ctx, settings, v.payload + "/" + std::string(rel)); !e) {
      return Fail(e.error());
    }
  }
  // Moved out only now, since the checks above still read the decoded manifest. Returning v moves
  // it into the Result, which hands over the folder without removing it.
  v.manifest = std::move(decoded->manifest);
  v.manifest_digest = std::move(decoded->digest);
  return v;
}

}  // namespace quinda::macpackage
