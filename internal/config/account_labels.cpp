/*
 * Keeps a small JSON table of account names on disk, with one strict reader and one writer that
 * replaces the whole file. A save checks its input, takes a lock beside the file, loads the table,
 * sets one record, drops one if the table is over its limit, and then stages, rereads and renames
 * the new bytes. The reader is used for the first load, for the staged copy and for a second look
 * at the current file, so what a save puts in place is what a later load accepts.
 */
#include "internal/config/account_labels.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/base/uuid.hpp"
#include "internal/config/names.hpp"
#include "internal/config/path.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/config/side_file.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/write.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/staged_file_guard.hpp"

namespace quinda::config {
namespace {

constexpr const char* kNotBounded = "saved account labels are not a bounded regular file";
constexpr const char* kChangedOpening = "saved account labels changed while opening";
constexpr const char* kOverLimit = "saved account labels exceed the size or encoding limit";
constexpr const char* kBadFormat = "saved account labels have an invalid format";
constexpr const char* kBadRecord = "saved account labels contain an invalid record";
constexpr std::string_view kStagedPrefix = ".account-labels-";
constexpr auto kSaveTimeout = std::chrono::seconds(1);

// Accepts a time just when formatting it again gives the same text. "2024-05-06T07:08:09.500Z"
// comes back as "2024-05-06T07:08:09.5Z" and is refused, as is a zone written "+00:00".
bool canonicalTime(std::string_view text) {
  auto t = parseRFC3339(text);
  return t && !isZeroTime(*t) && formatRFC3339Nano(*t) == text;
}

std::string encodeLabels(const accountLabelsDocument& doc) {
  json::WriteOptions opts;
  opts.escape_html = true;
  return json::Write(json::Encode(doc), opts);  // map keys come out in byte order
}

}  // namespace

std::optional<std::string> CleanAccountLabel(std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!json::utf8::Valid(c.data(), c.size())) continue;
    std::string cleaned = json::utf8::CollapseSpace(security::SanitizeTerminal(c));
    // The limit counts the cleaned bytes, and a longer candidate is passed over rather than cut:
    // after 300 letters x, "nick-name1" is taken.
    if (!cleaned.empty() && cleaned.size() <= kMaxAccountLabelBytes) return cleaned;
  }
  return std::nullopt;
}

// A label is valid when cleaning leaves it as it is. "Ada  L" with two blanks would become "Ada L"
// and is refused; an empty label is refused because cleaning yields nothing, while nullopt is
// valid.
bool validAccountLabelRecord(const AccountLabelRecord& r) {
  if (!canonicalTime(r.VerifiedAt)) return false;
  if (!r.Label) return true;
  auto cleaned = CleanAccountLabel({std::string_view(*r.Label)});
  return cleaned && *cleaned == *r.Label;
}

Result<std::string> accountLabelsPath() {
  auto path = Path();
  if (!path) return Fail(path.error());
  return JoinPath(DirName(*path), kAccountLabelsFileName);
}

Result<AccountLabels> loadAccountLabelsAt(const std::string& path) {
  SideFileRead file = readSideFile(path, kMaxAccountLabelsBytes);
  switch (file.failed) {
    case SideFileStep::kNone:
      break;
    // Only a missing file counts as an empty table. The other failures must stay errors, or the
    // next save would replace an unreadable table with its single record.
    case SideFileStep::kLookMissing:
      return AccountLabels{};
    case SideFileStep::kLookFailed:
    case SideFileStep::kOpenFailed:
    case SideFileStep::kReadFailed:
      return Fail(file.error);
    case SideFileStep::kNotBounded:
      return Fail(kNotBounded);
    case SideFileStep::kChanged:
      return Fail(Error::WithText(kChangedOpening, file.error));
    case SideFileStep::kTooLarge:
      return Fail(kOverLimit);
  }
  if (!json::utf8::Valid(file.bytes.data(), file.bytes.size())) return Fail(kOverLimit);
  accountLabelsDocument doc;
  if (auto s = oauthprotocol::StrictDecode(file.bytes, doc); !s) {
    return Fail(Error::WithText(kBadFormat, s.error()));
  }
  // The size check also serves the writer: a loaded table holds at most 128 accounts, so adding
  // one makes at most 129 and a single eviction is enough.
  if (doc.SchemaVersion != kAccountLabelsSchema || !doc.Accounts ||
      doc.Accounts->size() > kMaxAccountLabels) {
    return Fail(kBadFormat);
  }
  // The typed decode cannot tell a missing "label" from a null one; the raw
  // members can.
  json::Value raw;
  if (auto s = oauthprotocol::StrictDecode(file.bytes, raw); !s) {
    return Fail(Error::WithText(kBadFormat, s.error()));
  }
  const json::Value* accounts = raw.Find("accounts");
  for (const auto& [uuid, record] : *doc.Accounts) {
    const json::Value* raw_record = accounts ? accounts->Find(uuid) : nullptr;
    bool has_label = raw_record && raw_record->IsObject() && raw_record->Find("label");
    // The key must already be in the form ParseUUID returns, braced and in lower case, so that one
    // account cannot stand in the table under two spellings.
    if (!has_label || ParseUUID(uuid) != uuid || !validAccountLabelRecord(record)) {
      return Fail(kBadRecord);
    }
  }
  return std::move(*doc.Accounts);
}

Result<AccountLabels> LoadAccountLabels() {
  auto path = accountLabelsPath();
  if (!path) return Fail(path.error());
  return loadAccountLabelsAt(*path);
}

namespace {

// The configuration folder, private to the user.
Status prepareAccountLabelsFolder(const std::string& dir) {
  if (auto s = sys::MkdirAll(dir, 0700); !s) return s;
  // mkdir applies the umask to the mode it is given, so chmod sets 0700 outright, also on a folder
  // made earlier.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(sys::ErrnoError("chmod", dir, errno));
  return {};
}

// A lock file that is there must be a regular file.
Status checkAccountLabelLock(const std::string& lock_path) {
  // Lstat does not follow a link, so a symbolic link is refused even if it leads to a regular
  // file. A missing lock file is no error.
  if (auto info = sys::Lstat(lock_path); info) {
    if (!info->IsRegular()) return Fail("account label lock is not a regular file");
  } else if (!sys::IsNotExist(info.error())) {
    return Fail(info.error());
  }
  return {};
}

// Over the limit, exactly one goes: the oldest observation, ties by UUID. It
// may be the one just set.
void dropOldestAccountLabel(AccountLabels& table) {
  using Entry = AccountLabels::const_iterator;
  // Compares instants, not texts: as text "07:08:09.5Z" sorts before "07:08:09Z", because '.' is
  // less than 'Z', though it is half a second later.
  std::vector<std::pair<Instant, Entry>> order;
  for (auto it = table.cbegin(); it != table.cend(); ++it) {
    // The parse must succeed for the dereference to be valid; each record here passed
    // validAccountLabelRecord, either on loading or at the start of the save.
    order.emplace_back(*parseRFC3339(it->second.VerifiedAt), it);
  }
  auto oldest = std::min_element(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->first < b.second->first;
  });
  table.erase(oldest->second);
}

// Stages bytes beside the labels file, reads both back and puts the staged
// file in its place, under the lock the caller holds.
Status replaceAccountLabelsFile(const Context& ctx, const std::string& dir,
                                const std::string& path, const std::string& bytes,
                                const ReplaceStep& replace, const StoreEnv& env) {
  auto staged = stageSideFile(path, bytes, kStagedPrefix, env.ops);
  if (!staged) return Fail(staged.error());
  // Until Release, the guard removes the staged file on every return, so a failed save leaves none
  // behind.
  sys::StagedFileGuard remove_staged(*staged, *env.ops);

  // A staged copy that the reader refuses must not replace a good file.
  if (auto back = loadAccountLabelsAt(*staged); !back) return Fail(back.error());
  // If the current file has become unreadable since the first load, the save fails and leaves it
  // as it stands.
  if (auto again = loadAccountLabelsAt(path); !again) return Fail(again.error());
  // The last look at the deadline: after the rename the change can no longer be called off.
  if (Error e = ctx.Err()) return Fail(e);
  if (auto s = replace(*staged, path); !s) return s;
  remove_staged.Release();
  // A failure here is returned although the new table is already in place, so an error from a save
  // does not prove that the old file remains.
  return syncDirectory(dir, env);
}

}  // namespace

Status saveAccountLabelAt(const Context& parent, const std::string& path,
                          std::string_view account_uuid, const std::optional<std::string>& label,
                          std::chrono::system_clock::time_point observed_at,
                          const ReplaceStep& replace, const StoreEnv& env) {
  std::string uuid = ascii::Lower(account_uuid);
  AccountLabelRecord record{label, formatRFC3339Nano(instantOf(observed_at))};
  // Checked before the folder is touched, so a refused save creates neither folder nor lock.
  if (!validUUID(uuid) || !validAccountLabelRecord(record)) {
    return Fail("account label needs a verified UUID, clean name and observation time");
  }
  Context ctx = parent.WithTimeout(kSaveTimeout);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } release_ctx{ctx};

  const std::string dir = DirName(path);
  if (auto s = prepareAccountLabelsFolder(dir); !s) return s;
  // The lock is a file of its own because the rename replaces the labels file; a lock on the
  // replaced file would not hold back a process that opens the new one.
  const std::string lock_path = path + ".lock";
  if (auto s = checkAccountLabelLock(lock_path); !s) return s;
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());
  if (auto s = env.ops->Chmod(lock->Fd(), 0600, lock_path); !s) return s;

  // Must be read under the lock, or a record saved by another process in between would be lost.
  auto current = loadAccountLabelsAt(path);
  if (!current) return Fail(current.error());
  AccountLabels table = std::move(*current);
  table[uuid] = record;
  if (table.size() > kMaxAccountLabels) dropOldestAccountLabel(table);

  accountLabelsDocument doc{std::string(kAccountLabelsSchema), std::move(table)};
  std::string bytes = encodeLabels(doc);
  if (bytes.size() > kMaxAccountLabelsBytes)
    return Fail("saved account labels exceed the size limit");
  return replaceAccountLabelsFile(ctx, dir, path, bytes, replace, env);
}

Status SaveAccountLabel(const Context& ctx, std::string_view account_uuid,
                        const std::optional<std::string>& label,
                        std::chrono::system_clock::time_point observed_at) {
  auto path = accountLabelsPath();
  if (!path) return Fail(path.error());
  return saveAccountLabelAt(
      ctx, *path, account_uuid, label, observed_at,
      [](const std::string& from, const std::string& to) { return replaceFile(from, to); });
}

}  // namespace quinda::config
