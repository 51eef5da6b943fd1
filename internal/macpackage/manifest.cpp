/*
 * Decodes a release manifest and compares an installed tree with it. DecodeManifest turns bytes
 * into a Manifest only when the shape, the values and the file list all hold, and adds the digest
 * of those bytes. VerifyPayload then takes such a Manifest, walks the tree to refuse entries it
 * does not name, and has VerifyFile check the content of each listed file. Broken rules end in
 * ErrPackage, while errors from listing or opening files can come through as they are.
 */
#include "internal/macpackage/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <set>
#include <span>

#include "internal/base/sha256.hpp"
#include "internal/macpackage/errors.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/maintenance/strict_fields.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/sys/dir_listing.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"

namespace quinda::macpackage {
namespace {

constexpr std::array<std::string_view, 6> kManifestKeys = {
    "schema_version", "version", "package_version", "commit", "architectures", "files"};
constexpr std::array<std::string_view, 4> kFileKeys = {"path", "size", "sha256", "mode"};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Equal counts plus every key found leave no room for an unknown member. A member that is present
// but null is refused as well.
bool exactMembers(const json::Value& v, std::span<const std::string_view> keys) {
  if (!v.IsObject() || v.Members().size() != keys.size()) return false;
  for (auto k : keys) {
    const json::Value* m = v.Find(k);
    if (m == nullptr || m->IsNull()) return false;
  }
  return true;
}

// Takes one to four groups of digits. "1.02.3" passes, since leading zeros are not looked at here;
// "1." and "1..2" fail on an empty group, and "1.2.3.4.5" fails on its fifth.
bool validPackageVersion(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    if (i == start) return false;
    ++groups;
    if (i == v.size()) break;
    if (v[i] != '.') return false;
    ++i;
  }
  return groups <= 4;
}

bool validCommit(std::string_view c) {
  if (c.size() != 40) return false;
  return std::all_of(c.begin(), c.end(),
                     [](char ch) { return isDigit(ch) || (ch >= 'a' && ch <= 'f'); });
}

// Refusing "." and ".." keeps a path below its prefix, and refusing an empty element rules out
// doubled and trailing slashes.
bool licenseElement(std::string_view e) {
  if (e.empty() || e == "." || e == "..") return false;
  return std::all_of(e.begin(), e.end(), [](char c) {
    return isAlnum(c) || c == '_' || c == '.' || c == '@' || c == '+' || c == '-';
  });
}

// The mode follows from the path alone; the manifest has to agree with it and cannot choose
// another.
uint32_t expectedMode(std::string_view path) {
  return (path == kCommandPath || path == kHelperPath) ? kExecutableMode : kDataMode;
}

// Makes sure that a failed check never goes out with an empty error, which would read as success.
Error passOrPackage(const Error& e) {
  return e ? e : ErrPackage();
}

// Walks the tree under root depth first in lexical order, calling visit for
// every entry below the root with its relative path and lstat information.
quinda::Status walk(
    const std::string& root, const std::string& rel,
    const std::function<quinda::Status(const std::string&, const sys::FileInfo&)>& visit) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  auto names = sys::SortedNames(dir);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    std::string child = rel.empty() ? n : rel + "/" + n;
    // Lstat does not follow links, so a symbolic link to a directory is shown to visit as a link
    // and never descended into.
    auto info = sys::Lstat(root + "/" + child);
    if (!info) return Fail(info.error());
    // The visit comes before the descent, so the contents of a refused directory are never listed.
    if (auto st = visit(child, *info); !st) return st;
    if (info->IsDir()) {
      if (auto st = walk(root, child, visit); !st) return st;
    }
  }
  return {};
}

// For "a/b/c" this adds "a/b/c", "a/b" and "a", so that the directories leading to a file count as
// expected too.
void addWithAncestors(std::set<std::string>& set, std::string_view path) {
  set.emplace(path);
  std::size_t slash = path.rfind('/');
  while (slash != std::string_view::npos && slash > 0) {
    path = path.substr(0, slash);
    set.emplace(path);
    slash = path.rfind('/');
  }
}

}  // namespace

// Three numbers without leading zeros, then optionally '-' and dot-separated alphanumeric parts.
// "1.2.3" and "1.2.3-rc.1" pass; "01.2.3", "1.2", "1.2.3-" and "1.2.3+x" do not.
bool ValidReleaseVersion(std::string_view v) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t start = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    // A single "0" is a valid number; only a longer run that starts with 0 is refused.
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    if (part < 2) {
      if (i == v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != '-') return false;
  ++i;
  while (true) {
    std::size_t start = i;
    while (i < v.size() && isAlnum(v[i])) ++i;
    if (i == start) return false;
    if (i == v.size()) return true;
    if (v[i] != '.') return false;
    ++i;
  }
}

bool AllowedPayloadPath(std::string_view path) {
  if (path == kCommandPath || path == kHelperPath || path == kLicensePath || path == kNoticePath) {
    return true;
  }
  if (!path.starts_with(kThirdPartyPrefix)) return false;
  std::string_view rest = path.substr(kThirdPartyPrefix.size());
  // The limit of 240 counts only what follows the prefix, and the bare prefix names no file.
  if (rest.empty() || rest.size() > 240) return false;
  while (true) {
    std::size_t slash = rest.find('/');
    // Without another slash, substr receives npos and yields the whole remainder, so the last
    // element is checked before the loop returns.
    if (!licenseElement(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

namespace {

// The manifest's members and those of each file, each of its type; files is
// left at the array of the files as read (null when there is none).
bool readManifestMembers(const json::Value& doc, Manifest& m, const json::Value*& files) {
  maintenance::StrictFields f(&doc);
  f.Str("schema_version", m.schema_version);
  f.Str("version", m.version);
  f.Str("package_version", m.package_version);
  f.Str("commit", m.commit);
  std::optional<std::vector<std::string>> arch;
  f.StrList("architectures", arch);
  // The pointer leads into doc, so doc must outlive every use of files.
  files = f.Nested("files");
  if (files != nullptr && !files->IsArray()) return false;
  if (!f.Finish()) return false;
  if (files != nullptr) {
    for (const auto& item : files->Items()) {
      ManifestFile mf;
      maintenance::StrictFields ff(&item);
      ff.Str("path", mf.path);
      ff.Int64("size", mf.size);
      ff.Str("sha256", mf.sha256);
      ff.Uint32("mode", mf.mode);
      if (!ff.Finish()) return false;
      // Files are appended in the order of the array, so m.files[i] belongs to item i;
      // validManifestFiles relies on that pairing.
      m.files.push_back(std::move(mf));
    }
  }
  if (arch) m.architectures = std::move(*arch);
  return true;
}

// Each file of the payload allowed, listed once, of its own mode and within
// the size limits, and the four every release carries among them.
bool validManifestFiles(const Manifest& m, const json::Value& files) {
  // The set holds views into the paths of m.files, which must not change while it is in use.
  std::set<std::string_view> seen;
  int64_t total = 0;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const ManifestFile& mf = m.files[i];
    if (!exactMembers(files.Items()[i], kFileKeys)) return false;
    if (!AllowedPayloadPath(mf.path) || !seen.insert(mf.path).second) return false;
    if (mf.size < 1 || mf.size > kMaxPayloadBytes) return false;
    if (!maintenance::ValidDigest(mf.sha256)) return false;
    if (mf.mode != expectedMode(mf.path)) return false;
    total += mf.size;
    // Each size has passed its own limit before it is added, and the sum is tested every round, so
    // it never exceeds twice kMaxPayloadBytes and cannot creep towards an overflow.
    if (total > kMaxPayloadBytes) return false;
  }
  for (auto required : {kCommandPath, kHelperPath, kLicensePath, kNoticePath}) {
    if (!seen.contains(required)) return false;
  }
  return true;
}

}  // namespace

Result<DecodedManifest> DecodeManifest(std::string_view bytes, std::string_view expected_version,
                                       std::string_view expected_package_version,
                                       std::string_view expected_commit) {
  // The size limit comes first, so oversized input never reaches the parser.
  if (bytes.size() > kManifestReadCap) return Fail(ErrPackage());
  json::Value parsed;
  if (!oauthprotocol::StrictDecode(bytes, parsed) || !parsed.IsObject()) return Fail(ErrPackage());
  const json::Value* doc = &parsed;

  Manifest m;
  const json::Value* files = nullptr;
  if (!readManifestMembers(*doc, m, files)) return Fail(ErrPackage());
  // This also proves that "files" is present and not null, which the dereference of files further
  // down depends on.
  if (!exactMembers(*doc, kManifestKeys)) return Fail(ErrPackage());
  if (m.schema_version != kManifestSchema) return Fail(ErrPackage());
  if (m.version.size() > 80 || !ValidReleaseVersion(m.version)) return Fail(ErrPackage());
  if (!validPackageVersion(m.package_version) || !validCommit(m.commit)) return Fail(ErrPackage());
  // The comparison includes the order: the same two names the other way round are refused.
  if (m.architectures != std::vector<std::string>{"arm64", "amd64"}) return Fail(ErrPackage());
  if (m.files.size() < 4 || m.files.size() > 512) return Fail(ErrPackage());
  // An empty expectation means that the caller does not care about that value, and the comparison
  // is left out.
  if ((!expected_version.empty() && m.version != expected_version) ||
      (!expected_package_version.empty() && m.package_version != expected_package_version) ||
      (!expected_commit.empty() && m.commit != expected_commit)) {
    return Fail(ErrPackage());
  }
  if (!validManifestFiles(m, *files)) return Fail(ErrPackage());
  // The digest covers the bytes exactly as received, so two manifests with equal content but
  // different spacing have different digests.
  return DecodedManifest{std::move(m), sha256::HexDigest(bytes)};
}

// Returns at most max bytes of a regular file, and an empty string for an empty one. The size seen
// first is only an early check; the read itself enforces the limit.
Result<std::string> ReadBounded(const std::string& path, std::size_t max) {
  auto inspected = sys::Lstat(path);
  if (!inspected || !inspected->IsRegular() || inspected->size < 0 ||
      static_cast<std::size_t>(inspected->size) > max) {
    return Fail(ErrPackage());
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the Lstat.
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  auto opened = sys::Fstat(fd->Get());
  // Comparing the open descriptor with the earlier Lstat shows whether the path was exchanged
  // between the two calls.
  if (!opened || !opened->SameFile(*inspected)) return Fail(ErrPackage());
  // The spare byte reveals a file that grew after the check: with max 10, reading 11 bytes means
  // refusal, not a silently shortened result.
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd->Get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrPackage());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max) return Fail(ErrPackage());
  out.resize(got);
  return out;
}

quinda::Status VerifyFile(const std::string& full, std::string_view /*rel*/, int64_t size,
                          std::string_view sha256, uint32_t mode) {
  auto inspected = sys::Lstat(full);
  // A file with a second hard link is refused, because it could be changed through a name outside
  // the tree. Special bits count in the mode comparison.
  if (!inspected || !inspected->IsRegular() || inspected->nlink != 1 || inspected->size != size ||
      inspected->PermAndSpecial() != mode) {
    return Fail(ErrPackage());
  }
  auto fd = sys::OpenNoFollow(full, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  auto opened = sys::Fstat(fd->Get());
  if (!opened || !opened->SameFile(*inspected)) return Fail(ErrPackage());
  sha256::Hasher h;
  std::string buf(64 * 1024, '\0');
  // One byte past the expected size is enough to tell a grown file.
  const auto limit = static_cast<uint64_t>(size) + 1;
  uint64_t got = 0;
  while (got < limit) {
    // For a size of 100 the limit is 101: the first read asks for 101 bytes, and after receiving
    // 100 the next asks for 1 and should meet the end.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), limit - got));
    ssize_t n = ::read(fd->Get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrPackage());
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    got += static_cast<uint64_t>(n);
  }
  // The count catches files that shrank or grew during the read; the digest catches changed
  // content of the right length.
  if (got != static_cast<uint64_t>(size) || h.HexDigest() != sha256) return Fail(ErrPackage());
  return {};
}

// Works in two passes. The walk finds entries that do not belong, but cannot notice a missing one;
// the loop over the manifest's files finds missing and altered ones. The manifest file may be
// present, but its content is not compared here.
quinda::Status VerifyPayload(const std::string& root, const Manifest& m) {
  std::set<std::string> allowed;
  addWithAncestors(allowed, kManifestPath);
  for (const auto& f : m.files) addWithAncestors(allowed, f.path);
  auto st =
      walk(root, "", [&](const std::string& rel, const sys::FileInfo& info) -> quinda::Status {
        if (!allowed.contains(rel)) return Fail(ErrPackage());
        if (info.IsDir()) {
          if (info.Perm() != 0755) return Fail(ErrPackage());
          return {};
        }
        // Links, sockets and devices are refused even under an allowed name.
        if (!info.IsRegular()) return Fail(ErrPackage());
        if ((info.mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX)) != 0) {
          return Fail(ErrPackage());
        }
        // The manifest does not list itself, so its mode is checked here; the listed files get
        // their exact mode check in VerifyFile.
        if (rel == kManifestPath && info.Perm() != 0644) return Fail(ErrPackage());
        return {};
      });
  if (!st) return st;
  for (const auto& f : m.files) {
    if (auto v = VerifyFile(root + "/" + f.path, f.path, f.size, f.sha256, f.mode); !v) {
      return Fail(passOrPackage(v.error()));
    }
  }
  return {};
}

// Sorted by byte value, with the manifest's own path included; parent directories are not part of
// the list.
std::vector<std::string> AllowedPaths(const Manifest& m) {
  std::vector<std::string> out;
  out.emplace_back(kManifestPath);
  for (const auto& f : m.files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quinda::macpackage
