/*
 * Tests process identity, activity, caller resolution and decimal parsing. Most identity tests
 * stage their processes in FakeTable, which can hold states that are hard to produce for real,
 * such as a reused ID or a failing table; one test uses the live table with a forked child. The
 * two parsers are driven by tables of cases in which -1 stands for a refusal.
 */
#include "internal/macnative/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "internal/macnative/errors.hpp"
#include "internal/maintenance/errors.hpp"

namespace quinda::macnative {
namespace {

// Filters procs by ID as the live table would, but can also return two entries for one ID, which
// LiveTable doesn't. Setting fail makes both lookups return an error.
class FakeTable final : public ProcessTable {
 public:
  std::vector<sys::ProcessInfo> procs;
  bool fail = false;
  Result<std::vector<sys::ProcessInfo>> ByPid(pid_t pid) override {
    if (fail) return Fail("process table unavailable");
    std::vector<sys::ProcessInfo> out;
    for (const auto& p : procs) {
      if (p.pid == pid) out.push_back(p);
    }
    return out;
  }
  Result<std::vector<sys::ProcessInfo>> All() override {
    if (fail) return Fail("process table unavailable");
    return procs;
  }
};

// The defaults describe an ordinary user's product process, so a test spells out only what it
// varies.
sys::ProcessInfo proc(pid_t pid, int64_t sec, int32_t usec, std::string comm = "quinda",
                      uid_t euid = 501) {
  sys::ProcessInfo p;
  p.pid = pid;
  p.start_sec = sec;
  p.start_usec = usec;
  p.comm = std::move(comm);
  p.euid = euid;
  p.uid = euid;
  return p;
}

TEST(Identity, FormatsStartTimeAndRefusesTheUnknown) {
  FakeTable t;
  t.procs = {proc(42, 1700000000, 123)};
  auto id = Identity(t, 42);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pid, 42);
  // The microseconds are padded to six digits: 123 becomes .000123.
  EXPECT_EQ(id->started_at, "1700000000.000123");
  EXPECT_TRUE(Identity(t, 43).error().Is(ErrReconcile()));
  t.procs.push_back(proc(42, 1, 1));  // two entries for one ID
  EXPECT_TRUE(Identity(t, 42).error().Is(ErrReconcile()));
  t.fail = true;
  EXPECT_TRUE(Identity(t, 42).error().Is(ErrReconcile()));
}

TEST(Identity, ActivityAndPidReuse) {
  FakeTable t;
  t.procs = {proc(42, 1700000000, 123)};
  Context bg = Context::Background();
  EXPECT_TRUE(*ProcessActive(bg, t, {42, "1700000000.000123"}));
  // Same ID, other start: a later process reused the ID.
  EXPECT_FALSE(*ProcessActive(bg, t, {42, "1700000001.000123"}));
  // Differs only in the number of microsecond digits.
  EXPECT_FALSE(*ProcessActive(bg, t, {42, "1700000000.123"}));
  // Seven digits after the point; the text differs although the seconds are the same.
  EXPECT_FALSE(*ProcessActive(bg, t, {42, "1700000000.0000123"}));
  EXPECT_FALSE(*ProcessActive(bg, t, {77, "1700000000.000123"}));  // vanished
  t.fail = true;
  // The result itself is tested, without a dereference: a table that can't be read is an error and
  // not the answer "not running".
  EXPECT_FALSE(ProcessActive(bg, t, {42, "1700000000.000123"}));
  Context done = bg.WithCancel();
  done.Cancel();
  // fail is still set, so getting Canceled shows that the context is checked before the table is
  // read.
  EXPECT_TRUE(ProcessActive(done, t, {42, "x"}).error().Is(Canceled()));
}

TEST(Identity, AnySystemInstallerForPidZero) {
  FakeTable t;
  Context bg = Context::Background();
  t.procs = {proc(10, 1, 0, "quinda")};
  EXPECT_FALSE(*ProcessActive(bg, t, {0, ""}));
  // The length 11 is given because a plain C string would end at the first NUL: nine letters plus
  // two NULs.
  t.procs.push_back(proc(11, 1, 0, std::string("installer\0\0", 11), 0));
  EXPECT_TRUE(*ProcessActive(bg, t, {0, ""}));
  // A user's own program of that name does not count.
  t.procs = {proc(12, 1, 0, "installer", 501)};
  EXPECT_FALSE(*ProcessActive(bg, t, {0, ""}));
  // The name must match as a whole; a longer name that merely starts with "installer" doesn't
  // count, even as root.
  t.procs = {proc(13, 1, 0, "installerd", 0)};
  EXPECT_FALSE(*ProcessActive(bg, t, {0, ""}));
}

TEST(Identity, RealProcesses) {
  auto table = SystemProcessTable();
  auto self = Identity(*table, ::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_TRUE(*ProcessActive(Context::Background(), *table, *self));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child without running exit handlers or flushing buffers copied from the test
  // process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // waitpid has reaped the child by now; an unreaped one would still hold its ID in the process
  // table.
  EXPECT_TRUE(Identity(*table, child).error().Is(ErrReconcile()));
  auto active = ProcessActive(Context::Background(), *table, {child, self->started_at});
  // The live table must turn the missing process into a plain false, hence the check for an error
  // first.
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_FALSE(*active);
}

TEST(CallerUID, Table) {
  const std::string op = "0123456789abcdef0123456789abcdef";
  maintenance::Request v2{
      std::string(maintenance::kRequestSchemaV2), "reconcile", op, "", "", 0, 501};
  maintenance::Request v1{
      std::string(maintenance::kRequestSchemaV1), "reconcile", op, "", "", 0, 0};
  struct Case {
    const char* name;
    uid_t euid;
    const char* sudo;
    const maintenance::Request* req;
    int64_t want;  // -1: refused
  };
  // Length is checked on the text and the limit on the value: "0501" equals 501 and passes, while
  // "00000000501" has eleven characters and is refused despite the same value. 2147483648 is one
  // past the limit and is tried with version 1, where no owner comparison could refuse it instead.
  const std::array cases = {
      Case{"v2 matching", 0, "501", &v2, 501},
      Case{"v2 other owner", 0, "502", &v2, -1},
      Case{"v1 takes sudo", 0, "501", &v1, 501},
      Case{"v1 unset", 0, "", &v1, 0},
      Case{"v2 unset", 0, "", &v2, 501},
      Case{"leading zeros", 0, "0501", &v2, 501},
      Case{"eleven digits", 0, "00000000501", &v2, -1},
      Case{"sign", 0, "+501", &v2, -1},
      Case{"spaces", 0, " 501", &v2, -1},
      Case{"too large", 0, "2147483648", &v1, -1},
      Case{"max", 0, "2147483647", &v1, 2147483647},
      Case{"not root", 501, "501", &v2, -1},
  };
  for (const auto& c : cases) {
    auto r = ResolveCallerUID(c.euid, c.sudo, *c.req);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(maintenance::ErrInvalidRequest())) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  maintenance::Request bad = v2;
  // User 0 and an unset SUDO_UID would pass, so only the malformed operation ID can cause this
  // refusal.
  bad.operation_id = "x";
  EXPECT_FALSE(ResolveCallerUID(0, "", bad));
}

TEST(PlainDecimal, Table) {
  struct Case {
    const char* text;
    int64_t want;  // -1: not a plain number
  };
  // Eighteen nines is the largest accepted value. The 19-digit number would fit in 64 bits but is
  // refused for its length.
  const std::array cases = {
      Case{"0", 0},
      Case{"501", 501},
      Case{"0501", 501},
      Case{"999999999999999999", 999999999999999999},
      Case{"1000000000000000000", -1},  // 19 digits
      Case{"", -1},
      Case{"+5", -1},
      Case{"-5", -1},
      Case{" 5", -1},
      Case{"5 ", -1},
      Case{"5x", -1},
      Case{"0x10", -1},
  };
  for (const auto& c : cases) {
    auto n = PlainDecimal(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(n) << c.text;
    } else {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace quinda::macnative
