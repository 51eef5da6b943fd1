/*
 * Feeds a table of error chains to LocalSaveFailed and compares the record it returns, or expects
 * no record at all. The causes are built in memory from an operation, a path and an errno, so no
 * disk has to be full or read-only. The rows vary three things: whether the chain holds a failed
 * write, whether the failure came before or after the rename, and whether the command had already
 * changed something. Together these settle the code, the exit code, the outcome and the wording.
 */
#include "internal/clierr/local_save.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/sys/durability.hpp"
#include "internal/sys/error.hpp"

namespace quinda::clierr {
namespace {

TEST(LocalSaveFailed, NamesThePlaceTheReasonAndTheEffect) {
  struct Case {
    quinda::Error cause;
    const char* message;  // nullptr: not a failed save
    // The defaults describe a plain failure before the rename, so such a row gives just its cause
    // and text. Rows are filled by position, so one that sets done must also spell out what, code
    // and exit.
    const char* what = "local state";
    const char* code = "config_write_failed";
    int exit = 2;
    const char* done = "";  // what the command had changed before the save
  };
  // A staged file is reported by its folder, /c/q for /c/q/.config-v2-123, and a rename by its
  // target, while a lock file is named itself. The EBUSY rename stands twice: with done set it
  // gives a record, without it nullptr. A read that fails with EACCES gives nullptr either way, as
  // it is no write.
  const Case cases[] = {
      {quinda::Error::Wrap("write temporary output",
                           sys::ErrnoError("write", "/c/q/.config-v2-123", ENOSPC)),
       "Could not save local state in /c/q: no space is left on the device. Nothing was changed. "
       "Free some disk space, then run the command again."},
      {sys::ErrnoError2("rename", "/c/q/.account-labels-9", "/c/q/account-labels.json", EROFS),
       "Could not save local state in /c/q/account-labels.json: the file system is read-only. "
       "Nothing was changed. The command can succeed only once /c/q/account-labels.json is "
       "writable again."},
      {sys::ErrnoError("open", "/c/q/locks/oauth-kx.lock", EACCES),
       "Could not save local state in /c/q/locks/oauth-kx.lock: permission denied. Nothing was "
       "changed. Check that you may write to /c/q/locks/oauth-kx.lock, then run the command "
       "again."},
      {sys::ErrnoError("sync", "/c/q", EIO),
       "Could not save local state in /c/q: the disk reported an input/output error. Nothing "
       "was changed. Check the disk, then run the command again."},
      {sys::ErrnoError("create", "/c/q/update-settings.lock", ENOSPC),
       "Could not save the update settings in /c/q/update-settings.lock: no space is left on the "
       "device. Nothing was changed. Free some disk space, then run the command again.",
       "the update settings"},
      // Renamed into place, then the folder sync failed: saved, unconfirmed.
      {sys::DurabilityUnknown(sys::ErrnoError("sync", "/c/q", EIO)),
       "Saved the default login in /c/q, but the disk did not confirm it: the disk reported an "
       "input/output error. The change is in place, but may not survive a crash; check the disk.",
       "the default login", "config_save_durability_unknown", 10},
      // A save after the command had already changed something says so: the
      // rest is unchanged, or in place but unconfirmed.
      {sys::ErrnoError("create", "/c/q/.config-v2-12", ENOSPC),
       "Could not save the removal of the saved login in /c/q: no space is left on the device. "
       "Its credential was removed. Nothing else was changed. Free some disk space, then run the "
       "command again.",
       "the removal of the saved login", "config_write_failed", 2, "Its credential was removed."},
      {sys::DurabilityUnknown(sys::ErrnoError("sync", "/c/q", EIO)),
       "Saved the sign-out in /c/q, but the disk did not confirm it: the disk reported an "
       "input/output error. Its credential was removed. The change is in place, but may not "
       "survive a crash; check the disk.",
       "the sign-out", "config_save_durability_unknown", 10, "Its credential was removed."},
      // A reason of no known kind: told only after a change, in the system's
      // words.
      {sys::ErrnoError2("rename", "/c/q/.config-v2-12", "/c/q/config.json", EBUSY),
       "Could not save the removal of the saved login in /c/q/config.json: device or resource "
       "busy. Its credential was removed. Nothing else was changed. Check the disk, then run the "
       "command again.",
       "the removal of the saved login", "config_write_failed", 2, "Its credential was removed."},
      {sys::ErrnoError2("rename", "/c/q/.config-v2-12", "/c/q/config.json", EBUSY), nullptr},
      {sys::ErrnoError("read", "/c/q/config.json", EACCES), nullptr, "the sign-out",
       "config_write_failed", 2, "Its credential was removed."},
      {quinda::Error::Msg("config-v2 changed before the guarded update"), nullptr, "the sign-out",
       "config_write_failed", 2, "Its credential was removed."},
      {sys::ErrnoError("read", "/c/q/config.json", EACCES), nullptr},
      {sys::ErrnoError2("link", "/o/.quinda-output-1", "/o/a.json", EEXIST), nullptr},
      {quinda::Error::Msg("config-v2 changed before the guarded update"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause.Message());
    Record r = LocalSaveFailed(c.cause, c.what, c.done);
    // A row without a message ends here, so its code and exit are not compared even where it sets
    // them.
    if (c.message == nullptr) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    // A fatal check, as the lines below dereference r.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->ExitCode, c.exit);
    EXPECT_EQ(r->Message, c.message);
    // Partial needs both an earlier change and a save that failed before its rename. The sign-out
    // row with exit 10 has done set too, yet expects an empty outcome, because its save is in
    // place.
    EXPECT_EQ(r->Outcome, *c.done != '\0' && c.exit == 2 ? std::string(OutcomePartial) : "");
    // The record must keep its cause, so that a caller can still find the system error in the
    // chain.
    EXPECT_TRUE(ToError(r).As<sys::SysErrorNode>() != nullptr);
  }
}

}  // namespace
}  // namespace quinda::clierr
