/*
 * Turns a failed system call on local files into a record that tells the user what was not saved,
 * where, why and what to do. The first system error in the chain is filtered by its operation,
 * then its path gives the place and its errno the reason and the remedy. An unconfirmed sync to
 * disk is a separate outcome, since the new content is already in place. Errors that fit neither
 * give null, so the caller can report them in another way.
 */
#include "internal/clierr/local_save.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string_view>

#include "internal/sys/durability.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/space.hpp"

namespace quinda::clierr {

namespace {

// Keeps failures of other operations, such as a read, from being told as a failed save.
bool writes(const std::string& op) {
  static const std::set<std::string, std::less<>> ops = {"open",   "create", "write",   "sync",
                                                         "close",  "mkdir",  "mkdtemp", "chmod",
                                                         "rename", "link",   "remove",  "lock"};
  return ops.contains(op);
}

// Null means the errno has no wording here, which callers take as "not a known save fault".
const char* reasonOf(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "no space is left on the device";
    case EROFS:
      return "the file system is read-only";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EIO:
      return "the disk reported an input/output error";
    default:
      return nullptr;
  }
}

// A staged file (".name-123", gone by now) is named by its folder.
std::string placeOf(const sys::SysErrorNode& node) {
  // The second path is preferred when there is one. "/a/.conf-12" without a second path gives
  // "/a", and "/.conf-12" gives "/", as cutting at slash 0 would leave an empty string.
  std::string path = node.Path2().empty() ? node.Path() : node.Path2();
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  const bool staged = base.size() > 1 && base.front() == '.' &&
                      base.find('-') != std::string_view::npos && base.back() >= '0' &&
                      base.back() <= '9';
  if (staged && slash != std::string::npos) return slash == 0 ? "/" : path.substr(0, slash);
  return path;
}

}  // namespace

std::string LocalSaveRemedy(int err, const std::string& place) {
  switch (err) {
    case ENOSPC:
      // ENOSPC is also returned when inodes run out, and then freeing space alone may not help.
      if (sys::OutOfInodes(place)) {
        return fmt::format(
            "Remove some files on the file system of {} (df -i shows its inodes), then run the "
            "command again.",
            place);
      }
      return "Free some disk space, then run the command again.";
    case EDQUOT:
      return "Free some disk space, then run the command again.";
    case EROFS:
      return fmt::format("The command can succeed only once {} is writable again.", place);
    case EACCES:
    case EPERM:
      return fmt::format("Check that you may write to {}, then run the command again.", place);
    default:
      return "Check the disk, then run the command again.";
  }
}

std::optional<std::string> LocalSaveReason(int err, const std::string& place) {
  // Must come before reasonOf, which would call any ENOSPC a lack of space.
  if (err == ENOSPC && sys::OutOfInodes(place)) {
    return std::string("no free inodes are left on its file system (however much space is free)");
  }
  const char* reason = reasonOf(err);
  if (reason == nullptr) return std::nullopt;
  return std::string(reason);
}

std::optional<LocalSaveFault> FindLocalSaveFault(const quinda::Error& e) {
  const auto* node = e.As<sys::SysErrorNode>();
  if (node == nullptr || !writes(node->Op())) return std::nullopt;
  std::string place = placeOf(*node);
  auto reason = LocalSaveReason(node->Errno(), place);
  if (!reason) return std::nullopt;
  return LocalSaveFault{std::move(place), std::move(*reason), node->Errno()};
}

// done is a full sentence on what had already changed, or empty; it is placed between other
// sentences as it stands.
Record LocalSaveFailed(const quinda::Error& cause, std::string_view what, std::string_view done) {
  auto fault = FindLocalSaveFault(cause);
  // After a change, a write of the save that failed for a reason of no kind
  // above is still told as a failed save, with the system's own words, so
  // that the record says what was changed.
  if (const auto* node = cause.As<sys::SysErrorNode>();
      !fault && !done.empty() && node != nullptr && writes(node->Op())) {
    std::string reason = sys::ErrnoText(node->Errno());
    // The text follows a colon inside a sentence, so its first letter is lowered. The cast keeps
    // tolower defined for negative chars.
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    fault = LocalSaveFault{placeOf(*node), std::move(reason), node->Errno()};
  }
  const bool unconfirmed = sys::IsDurabilityUnknown(cause);
  if (!fault && !unconfirmed) return nullptr;
  const std::string before = done.empty() ? std::string() : std::string(done) + " ";
  // Checked before the plain failure, so a chain with both gives exit code 10 and never claims
  // that nothing was changed.
  if (unconfirmed) {
    const std::string head = fault ? fmt::format(
                                         "Saved {} in {}, but the disk did not confirm "
                                         "it: {}.",
                                         what, fault->place, fault->reason)
                                   : fmt::format("Saved {}, but the disk did not confirm it: {}.",
                                                 what, cause.Message());
    return Wrap("config_save_durability_unknown",
                fmt::format("{} {}The change is in place, but may not survive a crash; check the "
                            "disk.",
                            head, before),
                10, cause);
  }
  // A fault is certain to be set here, as the returns above took the other cases. With done empty
  // the text reads "Nothing was changed."; otherwise done comes first, then "Nothing else was
  // changed."
  Record r = Wrap("config_write_failed",
                  fmt::format("Could not save {} in {}: {}. {}Nothing {}was changed. {}", what,
                              fault->place, fault->reason, before, done.empty() ? "" : "else ",
                              LocalSaveRemedy(fault->err, fault->place)),
                  2, cause);
  if (!done.empty()) r->Outcome = std::string(OutcomePartial);
  return r;
}

}  // namespace quinda::clierr
