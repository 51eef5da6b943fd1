/*
 * Tests for the three records of a removal conversation: the request, the short control message
 * and the status. Valid values go through the encoder, FramePayload exposes the exact text, and
 * the decoder must give back an equal value. Payloads that the encoders refuse to produce are
 * spelled out by hand and wrapped with FrameOf, so the decoders are tested on their own. The
 * tables start from a good record and name each case, so a failed check tells which rule moved.
 */
#include "internal/maintenance/removal.hpp"

#include <gtest/gtest.h>

#include <array>

#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/helper_testing.hpp"

namespace quinda::maintenance {
namespace {

using testing::FrameOf;
using testing::kOperationID;

// Lower-case hex like kOperationID but a different value, so a control message can be decoded
// against the wrong operation.
const std::string kUnknownOperationID = "ffffffffffffffffffffffffffffffff";
const std::string kManifestDigest(64, 'b');

// The accepted baseline. action and schema_version are not set here, so they keep the defaults of
// RemovalRequest, which the round-trip test pins as "uninstall" and "quinda.removal-session.v1".
RemovalRequest validRequest() {
  RemovalRequest r;
  r.operation_id = kOperationID;
  r.owner_uid = 501;
  r.caller = {4242, "1700000000.000123"};
  r.expected_version = "1.2.3";
  r.expected_manifest = kManifestDigest;
  return r;
}

TEST(RemovalRequest, Validation) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(RemovalRequest&);
    bool ok;
  };
  // Limits are tested on both sides: owner 1 and 2147483647 pass while 0 and 2147483648 fail, and
  // a start mark of 80 characters passes while 81 fails. The '~' in the 80 case is the last
  // printable ASCII character, so it also fixes the upper end of the accepted characters.
  const std::array cases = {
      Case{"valid", [](RemovalRequest&) {}, true},
      Case{"owner 0", [](RemovalRequest& r) { r.owner_uid = 0; }, false},
      Case{"owner 1", [](RemovalRequest& r) { r.owner_uid = 1; }, true},
      Case{"owner max", [](RemovalRequest& r) { r.owner_uid = 2147483647; }, true},
      Case{"owner over", [](RemovalRequest& r) { r.owner_uid = 2147483648; }, false},
      Case{"owner negative", [](RemovalRequest& r) { r.owner_uid = -5; }, false},
      Case{"pid 0", [](RemovalRequest& r) { r.caller.pid = 0; }, false},
      Case{"pid negative", [](RemovalRequest& r) { r.caller.pid = -1; }, false},
      Case{"started 80", [](RemovalRequest& r) { r.caller.started_at = std::string(80, '~'); },
           true},
      Case{"started 81", [](RemovalRequest& r) { r.caller.started_at = std::string(81, '1'); },
           false},
      Case{"started empty", [](RemovalRequest& r) { r.caller.started_at.clear(); }, false},
      Case{"started tab", [](RemovalRequest& r) { r.caller.started_at = "1.0\t"; }, false},
      Case{"started non-ascii", [](RemovalRequest& r) { r.caller.started_at = "1.\xc3\xa9"; },
           false},
      Case{"action", [](RemovalRequest& r) { r.action = "remove"; }, false},
      Case{"schema", [](RemovalRequest& r) { r.schema_version = "quinda.removal-session.v2"; },
           false},
      Case{"version", [](RemovalRequest& r) { r.expected_version = "1.2.3-rc1"; }, false},
      Case{"manifest", [](RemovalRequest& r) { r.expected_manifest = std::string(63, 'b'); },
           false},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each case keeps one change from leaking into the next.
    RemovalRequest r = validRequest();
    c.change(r);
    EXPECT_EQ(static_cast<bool>(ValidateRemovalRequest(r)), c.ok) << c.name;
  }
}

TEST(RemovalRequest, RoundTripAndNestedRules) {
  auto frame = EncodeRemovalRequest(validRequest());
  // ASSERT rather than EXPECT, because the next line dereferences the frame.
  ASSERT_TRUE(frame);
  // Compares the text itself, so a change in member order or spacing fails here even if the
  // decoder would still accept it.
  EXPECT_EQ(*FramePayload(*frame),
            R"({"schema_version":"quinda.removal-session.v1","action":"uninstall",)"
            R"("operation_id":"0123456789abcdef0123456789abcdef","owner_uid":501,)"
            R"("caller":{"pid":4242,"started_at":"1700000000.000123"},)"
            R"("expected_version":"1.2.3","expected_manifest":")" +
                kManifestDigest + R"("})");
  auto back = DecodeRemovalRequest(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, validRequest());

  // head ends with a comma and tail begins with one, so a caller member fits between them and is
  // the single part that varies below.
  const std::string head =
      R"({"schema_version":"quinda.removal-session.v1","action":"uninstall","operation_id":")" +
      kOperationID + R"(","owner_uid":501,)";
  const std::string tail =
      R"(,"expected_version":"1.2.3","expected_manifest":")" + kManifestDigest + R"("})";
  // Missing nested member decodes as empty and fails validation; an extra one
  // fails decoding; a null caller fails the top-level null rule.
  EXPECT_FALSE(DecodeRemovalRequest(FrameOf(head + R"("caller":{"pid":3})" + tail)));
  EXPECT_FALSE(DecodeRemovalRequest(
      FrameOf(head + R"("caller":{"pid":3,"started_at":"1.0","x":1})" + tail)));
  EXPECT_FALSE(DecodeRemovalRequest(FrameOf(head + R"("caller":null)" + tail)));
  // An array is refused where the caller object belongs.
  EXPECT_FALSE(DecodeRemovalRequest(FrameOf(head + R"("caller":[])" + tail)));
  // The control case: head and tail are acceptable with a good caller, so the refusals around it
  // come from the caller member alone.
  EXPECT_TRUE(
      DecodeRemovalRequest(FrameOf(head + R"("caller":{"pid":3,"started_at":"1.0"})" + tail)));
  // A repeated member is refused even when both copies hold the same value.
  EXPECT_FALSE(DecodeRemovalRequest(
      FrameOf(head + R"("caller":{"pid":3,"started_at":"1.0","pid":3})" + tail)));
}

TEST(RemovalControl, EncodeDecode) {
  auto frame = EncodeRemovalControl(kRemovalSchema, "abort", kOperationID);
  ASSERT_TRUE(frame);
  auto c = DecodeRemovalControl(*frame, kOperationID);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->action, "abort");
  EXPECT_EQ(c->operation_id, kOperationID);
  // The frame is intact; it fails because the operation the reader expects is not the one named in
  // it.
  auto other = DecodeRemovalControl(*frame, kUnknownOperationID);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrInvalidRequest()));

  EXPECT_TRUE(EncodeRemovalControl(kRemovalSchema, "user_cleanup_verified", kOperationID));
  EXPECT_FALSE(EncodeRemovalControl(kRemovalSchema, "commit", kOperationID));
  EXPECT_FALSE(EncodeRemovalControl("quinda.removal-session.v0", "abort", kOperationID));
  EXPECT_FALSE(EncodeRemovalControl(kRemovalSchema, "abort", "xyz"));
  // Written by hand because the encoder refuses "commit", as checked above; the decoder has to
  // refuse it by itself.
  EXPECT_FALSE(DecodeRemovalControl(
      FrameOf(
          R"({"schema_version":"quinda.removal-session.v1","action":"commit","operation_id":")" +
          kOperationID + R"("})"),
      kOperationID));
}

// Fills in the schema and operation, leaving the four members that the rules below vary. The lists
// arrive by value and are moved into the record.
RemovalStatus status(std::string state, std::vector<std::string> removed,
                     std::vector<std::string> remaining, std::string next) {
  return RemovalStatus{std::string(kRemovalSchema), std::move(state),     kOperationID,
                       std::move(removed),          std::move(remaining), std::move(next)};
}

TEST(RemovalStatus, Rules) {
  struct Case {
    const char* name;
    RemovalStatus s;
    bool ok;
  };
  // An absent list is not an empty one: {} is accepted for remaining in other cases, while a reset
  // optional must be refused.
  RemovalStatus absent = status("partial", {}, {}, "retry_uninstall");
  absent.remaining.reset();
  // The state limits the rest: "ready" needs an empty removed list, and "removed" needs an empty
  // remaining list with "none" as next action. Repeats are refused inside one list but allowed
  // across the two, so "command" may stand in both.
  const std::array cases = {
      Case{"ready", status("ready", {}, {"support_files"}, "confirm_user_cleanup"), true},
      Case{"ready removed nonempty", status("ready", {"command"}, {}, "confirm_user_cleanup"),
           false},
      Case{"ready next none", status("ready", {}, {}, "none"), false},
      Case{"removed", status("removed", {"support_files", "command"}, {}, "none"), true},
      Case{"removed with remaining", status("removed", {}, {"helper"}, "none"), false},
      Case{"removed next retry", status("removed", {}, {}, "retry_uninstall"), false},
      Case{"command twice", status("partial", {"command", "command"}, {}, "retry_uninstall"),
           false},
      Case{"command in both", status("partial", {"command"}, {"command"}, "retry_uninstall"), true},
      Case{"unknown phase", status("partial", {"everything"}, {}, "retry_uninstall"), false},
      Case{"nine entries",
           status("partial", {}, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "retry_uninstall"),
           false},
      Case{"absent list", absent, false},
      Case{"bad state", status("done", {}, {}, "none"), false},
      Case{"bad next", status("busy", {}, {}, "wait"), false},
  };
  for (const auto& c : cases) {
    auto frame = EncodeRemovalStatus(c.s);
    EXPECT_EQ(static_cast<bool>(frame), c.ok) << c.name;
    // A refused status has no frame, so only accepted ones go on to the round trip.
    if (frame) {
      auto back = DecodeRemovalStatus(*frame);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(*back, c.s) << c.name;
    }
  }
  // The encoder refuses an absent list, so the null form is built by hand to show that the decoder
  // refuses it too.
  auto nullRemaining = FrameOf(
      R"({"schema_version":"quinda.removal-session.v1","state":"busy","operation_id":")" +
      kOperationID + R"(","removed":[],"remaining":null,"next_action":"close_connections"})");
  EXPECT_FALSE(DecodeRemovalStatus(nullRemaining));
}

}  // namespace
}  // namespace quinda::maintenance
