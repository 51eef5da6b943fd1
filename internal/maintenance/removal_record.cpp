// The removal record (removal.json): the request that began a removal, the
// snapshot of exactly what it removes, and how far it got. A record that
// breaks any rule is never trusted and never rewritten.
#include <algorithm>
#include <set>

#include "internal/json/write.hpp"
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/maintenance/statefile.hpp"
#include "internal/maintenance/strict_fields.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/sys/error.hpp"

namespace quinda::maintenance {
namespace {

constexpr std::string_view kThirdParty = "/usr/local/share/quinda/third_party_licenses";
// Applies to paths below the third-party folder, as the other allowed paths are fixed strings.
constexpr std::size_t kMaxPath = 512;

// Lists paths that must be regular files, so a snapshot showing a folder at one of them is
// refused.
bool isFilePath(std::string_view p) {
  return p == kMachineCommand || p == kMachineHelper || p == kMachineManifest ||
         p == "/usr/local/share/quinda/LICENSE" || p == "/usr/local/share/quinda/NOTICE";
}

// Accepts a single path component made of a small ASCII set. Empty, dot and double-dot parts are
// refused, so a path can't climb out of its folder.
bool safePart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '@' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::Value entryJSON(const RemovalEntry& e) {
  json::Value::Object m;
  m.emplace_back("path", json::Value::String(e.path));
  m.emplace_back("directory", json::Value::Bool(e.directory));
  m.emplace_back("device", json::Value::Uint(e.device));
  m.emplace_back("inode", json::Value::Uint(e.inode));
  m.emplace_back("parent_device", json::Value::Uint(e.parent_device));
  m.emplace_back("parent_inode", json::Value::Uint(e.parent_inode));
  m.emplace_back("mode", json::Value::Uint(e.mode));
  m.emplace_back("size", json::Value::Int(e.size));
  m.emplace_back("modified", json::Value::Int(e.modified));
  // Left out for folders, which must have no digest. The test round trip shows that bindEntry
  // accepts the missing field and leaves the digest empty.
  if (!e.directory) m.emplace_back("sha256", json::Value::String(e.sha256));
  return json::Value::MakeObject(std::move(m));
}

bool bindEntry(const json::Value& v, RemovalEntry& e) {
  if (!v.IsObject()) return false;
  StrictFields f(&v);
  f.Str("path", e.path);
  f.Bool("directory", e.directory);
  f.Uint64("device", e.device);
  f.Uint64("inode", e.inode);
  f.Uint64("parent_device", e.parent_device);
  f.Uint64("parent_inode", e.parent_inode);
  f.Uint32("mode", e.mode);
  f.Int64("size", e.size);
  f.Int64("modified", e.modified);
  f.Str("sha256", e.sha256);
  return f.Finish();
}

}  // namespace

// Limits removal to a fixed list of paths plus whatever lies below the third-party folder.
// Anything else makes the snapshot invalid, so it never reaches the removal phases.
bool fixedRemovalPath(std::string_view p) {
  if (!IsCleanAbsolute(p)) return false;
  if (p == kMachineCommand || p == kMachineShare || p == "/usr/local/share/quinda/NOTICE" ||
      p == "/usr/local/share/quinda/LICENSE" || p == kMachineSupport || p == kMachineManifest ||
      p == kMachineHelper || p == kThirdParty) {
    return true;
  }
  // The closing slash keeps a sibling such as third_party_licenses_old from matching the prefix.
  std::string prefix = std::string(kThirdParty) + "/";
  if (p.size() > kMaxPath || p.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = p.substr(prefix.size());
  while (true) {
    auto slash = rest.find('/');
    // Checks one part per pass: fmt/LICENSE.txt is tested as fmt, then as LICENSE.txt. Without a
    // slash the whole rest is taken, and an empty rest is refused.
    if (!safePart(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool validRemovalSnapshot(const RemovalSnapshot& s) {
  // Three is the least possible, since the command, the helper and the manifest must all be
  // present.
  if (!validInstalled(s.installed) || s.entries.size() < 3 ||
      s.entries.size() > kMaxSnapshotEntries) {
    return false;
  }
  // Holds views into the entries' own path strings, which stay unchanged while this function runs.
  std::set<std::string_view> seen;
  for (const RemovalEntry& e : s.entries) {
    // A failed insert means the path has been seen before, and a second entry for one path makes
    // the snapshot invalid.
    if (!fixedRemovalPath(e.path) || !seen.insert(e.path).second || e.inode == 0 ||
        e.parent_inode == 0 || e.size < 0) {
      return false;
    }
    if (e.directory) {
      if (e.mode != (kDirectoryModeFlag | 0755) || !e.sha256.empty() || isFilePath(e.path)) {
        return false;
      }
    } else {
      uint32_t want = e.path == kMachineCommand || e.path == kMachineHelper ? 0755 : 0644;
      // File sizes run from 1 byte to 134217728 bytes (128 MiB), both included. The support and
      // share paths are folders, so a file entry there is refused.
      if (!ValidDigest(e.sha256) || e.size < 1 || e.size > 134217728 || e.mode != want ||
          e.path == kMachineSupport || e.path == kMachineShare) {
        return false;
      }
    }
  }
  return seen.contains(kMachineCommand) && seen.contains(kMachineHelper) &&
         seen.contains(kMachineManifest);
}

json::Value RemovalSnapshotJSON(const RemovalSnapshot& s) {
  json::Value::Object installed;
  installed.emplace_back("version", json::Value::String(s.installed.version));
  installed.emplace_back("manifest_digest", json::Value::String(s.installed.manifest_digest));
  installed.emplace_back("verified", json::Value::Bool(s.installed.verified));
  json::Value::Array entries;
  for (const auto& e : s.entries) entries.push_back(entryJSON(e));
  json::Value::Object m;
  m.emplace_back("installed", json::Value::MakeObject(std::move(installed)));
  m.emplace_back("entries", json::Value::MakeArray(std::move(entries)));
  return json::Value::MakeObject(std::move(m));
}

// Checks field types and shape only. The rules on paths, modes and digests apply when
// decodeRemovalRecord encodes the result again. After a failure the output may be partly filled
// and must be dropped.
bool bindRemovalSnapshot(const json::Value* v, RemovalSnapshot& out) {
  StrictFields f(v);
  StrictFields installed(f.Nested("installed"));
  installed.Str("version", out.installed.version);
  installed.Str("manifest_digest", out.installed.manifest_digest);
  installed.Bool("verified", out.installed.verified);
  const json::Value* entries = f.Nested("entries");
  if (!installed.Finish() || !f.Finish() || entries == nullptr || !entries->IsArray()) {
    return false;
  }
  for (const auto& item : entries->Items()) {
    // A new entry for each item, so a field missing from one can't take its value from the one
    // before.
    RemovalEntry e;
    if (!bindEntry(item, e)) return false;
    out.entries.push_back(std::move(e));
  }
  return true;
}

// Holds all the record rules in one place: saving, loading and the fit check go through it, so a
// record that can't be written can't be loaded either.
Result<std::string> encodeRemovalRecord(const RemovalRecord& r) {
  const auto& phases = RemovalPhases();
  if (r.schema_version != kRemovalRecordSchema || !ValidateRemovalRequest(r.request) ||
      !validRemovalSnapshot(r.snapshot) ||
      r.request.expected_version != r.snapshot.installed.version ||
      r.request.expected_manifest != r.snapshot.installed.manifest_digest ||
      r.completed.size() >= phases.size()) {
    // A full completed list is refused too, which keeps the phase index below within range.
    return Fail(ErrState());
  }
  for (std::size_t i = 0; i < r.completed.size(); ++i) {
    // Completed names must be the leading phases in order, with none skipped, because
    // remainingAfter and the removal loop work from the count alone.
    if (r.completed[i] != phases[i]) return Fail(ErrState());
  }
  // Two values are allowed: the phase about to run or the one just finished. With support_files
  // completed, those are package_receipt and support_files.
  bool next = r.phase == phases[r.completed.size()];
  bool last = !r.completed.empty() && r.phase == r.completed.back();
  if (!next && !last) return Fail(ErrState());

  json::Value::Array completed;
  for (const auto& c : r.completed) completed.push_back(json::Value::String(c));
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(r.schema_version));
  m.emplace_back("request", RemovalRequestJSON(r.request));
  m.emplace_back("snapshot", RemovalSnapshotJSON(r.snapshot));
  m.emplace_back("phase", json::Value::String(r.phase));
  m.emplace_back("completed", json::Value::MakeArray(std::move(completed)));
  std::string out = json::Write(json::Value::MakeObject(std::move(m)));
  if (out.size() > kStateFileCap) return Fail(ErrState());
  return out;
}

// Tests the record as it is and then in its longest later form, with four completed names and the
// fifth phase. The phases change nothing else in the record, so once this passes the later saves
// stay within the cap.
quinda::Status removalRecordFits(const RemovalRecord& r) {
  if (auto e = encodeRemovalRecord(r); !e) return Fail(e.error());
  RemovalRecord fullest = r;
  const auto& phases = RemovalPhases();
  fullest.completed.assign(phases.begin(), phases.begin() + 4);
  fullest.phase = std::string(phases[4]);
  if (auto e = encodeRemovalRecord(fullest); !e) return Fail(e.error());
  return {};
}

Result<RemovalRecord> decodeRemovalRecord(std::string_view bytes) {
  json::Value doc;
  if (!oauthprotocol::StrictDecode(bytes, doc) || !doc.IsObject()) return Fail(ErrState());
  RemovalRecord r;
  StrictFields f(&doc);
  f.Str("schema_version", r.schema_version);
  bool ok = BindRemovalRequest(f.Nested("request"), r.request);
  // The call stands before the && so that the snapshot is bound even when the request has already
  // failed.
  ok = bindRemovalSnapshot(f.Nested("snapshot"), r.snapshot) && ok;
  f.Str("phase", r.phase);
  // The optional tells a missing list, which is an error, from an empty one, which is normal
  // before the first phase ends.
  std::optional<std::vector<std::string>> completed;
  f.StrList("completed", completed);
  if (!f.Finish() || !ok || !completed) return Fail(ErrState());
  r.completed = std::move(*completed);
  // Encoding again applies the record rules to what was read, and the text it produces is dropped.
  if (auto e = encodeRemovalRecord(r); !e) return Fail(e.error());
  return r;
}

Result<std::optional<RemovalRecord>> Engine::loadRemoval() const {
  if (!CheckDirectory(opts_.StateDir, 0755, owner())) return Fail(ErrState());
  auto file = ReadOwnedWithInfo(opts_.StateDir + "/removal.json", 0600, owner());
  if (!file) {
    // No file means no removal was begun, which is a normal result. Other read failures and broken
    // records become ErrState, so the engine stops instead of starting afresh over them.
    if (sys::IsNotExist(file.error())) return std::optional<RemovalRecord>();
    return Fail(ErrState());
  }
  auto r = decodeRemovalRecord(file->bytes);
  if (!r) return Fail(ErrState());
  return std::optional<RemovalRecord>(std::move(*r));
}

quinda::Status Engine::saveRemoval(const RemovalRecord& record) const {
  if (!CheckDirectory(opts_.StateDir, 0755, owner())) return Fail(ErrState());
  // Encoded before the write, so a record that breaks a rule leaves the existing removal.json
  // untouched.
  auto bytes = encodeRemovalRecord(record);
  if (!bytes) return Fail(bytes.error());
  // Written with the same 0600 mode that loadRemoval asks for when it reads the file back.
  if (!write(opts_.StateDir + "/removal.json", *bytes, 0600)) return Fail(ErrState());
  return {};
}

}  // namespace quinda::maintenance
