/*
 * Covers the client's side of the exchange: encoding requests, decoding status and removal frames,
 * and reading the helper's status file. The ClientCodec tests work on bytes in memory and pair
 * accepted frames with near misses. The MachineStatus tests place a real status.json in a
 * temporary root, set its modification time, and read it against a constant clock, so that ages
 * come out exact to the second. Both groups build their JSON as text, because the encoders would
 * refuse much of what has to be tried.
 */
#include "internal/maintenance/machine_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <set>

#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/helper_testing.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/maintenance/testing/test_root.hpp"
#include "tests/support/clock.hpp"

namespace quinda::maintenance {
namespace {

using testing::FrameOf;
using testing::kOperationID;

// Well formed like kOperationID, so a mismatch can only come from the comparison and not from the
// pattern check.
const std::string kOtherOperationID = "fedcba9876543210fedcba9876543210";

// op is inserted as raw JSON, so an identifier must bring its own quotes while the default stays a
// bare null. extra lands just before the closing brace and has to start with a comma.
std::string statusPayload(const std::string& state, const std::string& op = "null",
                          const std::string& extra = "") {
  return R"({"schema_version":"quinda.maintenance-status.v1","state":")" + state +
         R"(","operation_id":)" + op +
         R"(,"target_version":null,"installed_version":null,"next_action":"status",)"
         R"("reason":"in_progress")" +
         extra + "}";
}

TEST(ClientCodec, OperationIdentifiersAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto id = NewOperationID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(ValidOperationID(*id)) << *id;
    seen.insert(*id);
  }
  // With 16 random bytes each, a repeat among four is practically impossible unless the source is
  // broken.
  EXPECT_EQ(seen.size(), 4u);
}

// Shows which members each schema and action carries. Version 1 has no owner_uid on the wire, so
// owner 0 is encoded without it and 501 is refused rather than dropped. A reconcile carries no
// package, so a size of 5 is refused; an update needs one from 1 to 67108864 bytes, and 67108865
// is one too many. The last two rows fail on upper-case letters in the identifier and on a leading
// zero in the version.
TEST(ClientCodec, RequestMemberSets) {
  const std::string sha(64, 'b');
  struct Case {
    Request r;
    std::string payload;  // empty: refused
  };
  const std::string v1 = std::string(kRequestSchemaV1), v2 = std::string(kRequestSchemaV2);
  const std::vector<Case> cases = {
      {{v2, "update", kOperationID, "1.2.3", sha, 5, 0},
       R"({"schema_version":"quinda.maintenance-request.v2","action":"update","operation_id":")" +
           kOperationID + R"(","version":"1.2.3","sha256":")" + sha +
           R"(","size":5,"owner_uid":0})"},
      {{v2, "reconcile", kOperationID, "", "", 0, 501},
       R"({"schema_version":"quinda.maintenance-request.v2","action":"reconcile","operation_id":")" +
           kOperationID + R"(","owner_uid":501})"},
      {{v1, "update", kOperationID, "1.2.3", sha, 5, 0},
       R"({"schema_version":"quinda.maintenance-request.v1","action":"update","operation_id":")" +
           kOperationID + R"(","version":"1.2.3","sha256":")" + sha + R"(","size":5})"},
      {{v1, "update", kOperationID, "1.2.3", sha, 5, 501}, ""},
      {{v2, "reconcile", kOperationID, "", "", 5, 501}, ""},
      {{v2, "update", kOperationID, "1.2.3", sha, 0, 501}, ""},
      {{v2, "update", kOperationID, "1.2.3", sha, 67108865, 501}, ""},
      {{v2, "update", "0123456789ABCDEF0123456789abcdef", "1.2.3", sha, 5, 501}, ""},
      {{v2, "update", kOperationID, "01.2.3", sha, 5, 501}, ""},
  };
  for (const auto& c : cases) {
    auto f = EncodeRequest(c.r);
    // A refused request yields no frame, so the comparison and the way back are skipped.
    if (c.payload.empty()) {
      EXPECT_TRUE(f.error().Is(ErrInvalidRequest())) << c.r.version << " " << c.r.owner_uid;
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(*FramePayload(*f), c.payload);
    // For the version 1 row this also shows that a missing owner_uid is read back as 0.
    EXPECT_EQ(*DecodeRequest(*f), c.r);
  }
}

TEST(ClientCodec, DecodeStatusFrames) {
  const std::string idle =
      R"({"schema_version":"quinda.maintenance-status.v1","state":"idle","operation_id":null,)"
      R"("target_version":null,"installed_version":null,"next_action":"none","reason":"no_operation"})";
  auto ok = DecodeStatus(FrameOf(idle));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, IdleStatus());
  std::string prefix_short = FrameOf(idle);
  // The idle payload is 176 bytes long, so lowering the last length byte announces 175 and leaves
  // one byte over.
  prefix_short[3] = static_cast<char>(prefix_short[3] - 1);
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"four bytes", std::string("\0\0\0\0", 4)},
      {"8197 bytes", std::string("\0\0\x20\x01", 4) + std::string(8193, ' ')},
      {"prefix one too small", prefix_short},
      {"extra byte", FrameOf(idle) + "x"},
      {"eighth member", FrameOf(statusPayload("busy", "null", R"(,"x":1)"))},
      {"lacks reason",
       FrameOf(
           R"({"schema_version":"quinda.maintenance-status.v1","state":"busy","operation_id":null,)"
           R"("target_version":null,"installed_version":null,"next_action":"status"})")},
      {"state twice", FrameOf(statusPayload("busy", "null", R"(,"state":"busy")"))},
      {"installed with other versions",
       FrameOf(R"({"schema_version":"quinda.maintenance-status.v1","state":"installed",)"
               R"("operation_id":null,"target_version":"1.2.4","installed_version":"1.2.3",)"
               R"("next_action":"none","reason":"verified"})")},
  };
  for (const auto& [name, bytes] : bad) {
    EXPECT_TRUE(DecodeStatus(bytes).error().Is(ErrInvalidRequest())) << name;
  }
}

// The second argument is the identifier the session expects; a frame that is otherwise the same
// but names another operation is refused. An empty list has to be written as [], not null, and
// "removed" cannot stand beside a helper that still remains.
TEST(ClientCodec, DecodeRemovalStatusOfTheSession) {
  auto payload = [](const std::string& state, const std::string& removed,
                    const std::string& remaining, const std::string& op, const std::string& next) {
    // removed and remaining are inserted as raw JSON, which is what allows null in place of a
    // list.
    return FrameOf(R"({"schema_version":"quinda.removal-session.v1","state":")" + state +
                   R"(","operation_id":")" + op + R"(","removed":)" + removed + R"(,"remaining":)" +
                   remaining + R"(,"next_action":")" + next + R"("})");
  };
  EXPECT_TRUE(DecodeRemovalStatus(
      payload("ready", "[]", "[]", kOperationID, "confirm_user_cleanup"), kOperationID));
  EXPECT_FALSE(DecodeRemovalStatus(
      payload("ready", "[]", "[]", kOtherOperationID, "confirm_user_cleanup"), kOperationID));
  EXPECT_FALSE(DecodeRemovalStatus(
      payload("ready", "null", "[]", kOperationID, "confirm_user_cleanup"), kOperationID));
  EXPECT_FALSE(DecodeRemovalStatus(payload("removed", "[]", R"(["helper"])", kOperationID, "none"),
                                   kOperationID));
}

// Gives each test its own root with the state folder already in place at mode 0755, the mode
// readStatus demands. Owner 0 is passed as the expected one.
class MachineStatus : public ::testing::Test {
 protected:
  void SetUp() override { root_.Dir("/Library/Application Support/Quinda/maintenance", 0755); }
  std::string folder() const { return root_.Real(std::string(kMaintenanceDir)); }
  // Writes status.json with the given modification time.
  void write(const std::string& content, int64_t mtime, mode_t mode = 0644) {
    const std::string logical = std::string(kMaintenanceDir) + "/status.json";
    root_.File(logical, content, mode);
    // The time is set after the content, since writing the file would move it again. Both access
    // and modification time get whole seconds, so no fraction can tip a case over the limit.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.Real(logical).c_str(), times, 0), 0);
  }
  std::pair<Status, Error> read(std::string_view op = kOperationID) {
    return readStatus(folder(), op, 0, clock_);
  }

  quinda::testing::TestRoot root_;
  testsupport::FixedClock clock_;
};

// Goes from nothing there, which is idle without an error, to things of the wrong mode, size or
// owner, which are unavailable with ErrState.
TEST_F(MachineStatus, MissingIsIdleAndWrongIsUnavailable) {
  EXPECT_EQ(read().first, IdleStatus());
  // Here the state folder itself is missing, while above only the file was. The answer comes
  // before any clock is read, so the default one will do.
  quinda::testing::TestRoot empty;
  EXPECT_EQ(readStatus(empty.Real(std::string(kMaintenanceDir)), kOperationID, 0).first,
            IdleStatus());

  write(statusPayload("busy", "\"" + kOperationID + "\""), testsupport::kNow, 0600);
  auto [unavailable, err] = read();
  EXPECT_EQ(unavailable, UnavailableStatus());
  EXPECT_TRUE(err.Is(ErrState()));
  // This is the record accepted just below with 1025 spaces added, so the padding alone gets it
  // refused.
  write(statusPayload("busy", "\"" + kOperationID + "\"") + std::string(1025, ' '),
        testsupport::kNow);
  EXPECT_TRUE(read().second.Is(ErrState()));
  // A good file from here on, so the later refusals come from the folder.
  write(statusPayload("busy", "\"" + kOperationID + "\""), testsupport::kNow);
  EXPECT_FALSE(read().second);
  root_.Chmod(std::string(kMaintenanceDir), 0775);
  EXPECT_EQ(read().first, UnavailableStatus());
  // The mode is put back first, so that the owner is the only thing wrong in the last check.
  root_.Chmod(std::string(kMaintenanceDir), 0755);
  root_.Chown(std::string(kMaintenanceDir), 501);
  EXPECT_TRUE(read().second.Is(ErrState()));
}

// Age is judged before ownership, and only for "pending" and "installing". At 899 seconds the
// caller's own step is still pending and at 900 it is unknown; another operation's step goes from
// busy to unknown in the same way. A "busy" record of another operation stays busy at 900, and a
// finished one is idle however old it is. An empty caller matches no identifier, so a fresh step
// reads as busy.
TEST_F(MachineStatus, AgesAndOtherOperations) {
  const int64_t now = testsupport::kNow;
  struct Case {
    const char* name;
    std::string state;
    std::string op;  // of the record
    int64_t age;     // seconds before now; negative: in the future
    std::string caller;
    std::string want;  // state read
  };
  const std::vector<Case> cases = {
      {"own pending, 899 s", "pending", kOperationID, 899, kOperationID, "pending"},
      {"own pending, 900 s", "pending", kOperationID, 900, kOperationID, "unknown"},
      {"own installing, future", "installing", kOperationID, -5, kOperationID, "unknown"},
      {"other pending, fresh", "pending", kOtherOperationID, 10, kOperationID, "busy"},
      {"other pending, 900 s", "pending", kOtherOperationID, 900, kOperationID, "unknown"},
      {"other pending, future", "pending", kOtherOperationID, -5, kOperationID, "unknown"},
      {"other installing, fresh", "installing", kOtherOperationID, 10, kOperationID, "busy"},
      {"other installing, 900 s", "installing", kOtherOperationID, 900, kOperationID, "unknown"},
      {"other installing, future", "installing", kOtherOperationID, -5, kOperationID, "unknown"},
      {"other busy, 900 s", "busy", kOtherOperationID, 900, kOperationID, "busy"},
      {"other not installed", "not_installed", kOtherOperationID, 10000, kOperationID, "idle"},
      {"any operation with an empty caller", "pending", kOperationID, 10, "", "busy"},
  };
  for (const auto& c : cases) {
    // A negative age dates the file ahead of the clock: -5 gives now + 5.
    write(statusPayload(c.state, "\"" + c.op + "\""), now - c.age);
    auto [status, err] = read(c.caller);
    // An abandoned step is an answer and not a failure, so the unknown cases come without an error
    // too.
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(status.state, c.want) << c.name;
    if (c.want == "unknown") {
      EXPECT_EQ(status.next_action, "reconcile") << c.name;
      EXPECT_EQ(status.reason, "process_unknown") << c.name;
      // The record's identifier survives the change to unknown, even when it is not the caller's,
      // so the right operation can be reconciled.
      EXPECT_EQ(status.operation_id, c.op) << c.name;
    }
  }
}

}  // namespace
}  // namespace quinda::maintenance
