/*
 * Tests for the update request and the helper status, along with the version, identifier and
 * digest patterns they depend on. Validation tables change a good record in one respect at a time,
 * while the decoding table works on raw payloads, because member presence and number form can't be
 * expressed through a Request. Exact payload text is compared as well as round trips, so a change
 * of the written form is caught even when encoder and decoder change together. The last tests
 * cover the write step with one writer that records its data and one that falls short.
 */
#include "internal/maintenance/request.hpp"

#include <gtest/gtest.h>

#include <array>

#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/helper_testing.hpp"
#include "internal/maintenance/patterns.hpp"

namespace quinda::maintenance {
namespace {

using testing::FrameOf;
using testing::kOperationID;

// 64 lower-case hex digits, the form ValidDigest accepts.
const std::string kPackageDigest(64, 'a');

// The accepted baseline, in version 2 because a nonzero owner is valid only there. The values are
// positional, so reordering the members of Request would silently shift them wherever the types
// still fit.
Request updateRequest(int64_t owner = 501) {
  return Request{
      std::string(kRequestSchemaV2), "update", kOperationID, "1.2.3", kPackageDigest, 1000, owner};
}

TEST(Patterns, Versions) {
  struct Case {
    const char* v;
    bool ok;
  };
  // Each of the three parts takes up to nine digits: 123456789 passes and 1234567890 fails. A
  // leading zero is refused, as in 01, while a lone 0 is fine. Suffixes, empty parts and a fourth
  // part are refused too.
  const std::array cases = {
      Case{"0.0.0", true},           Case{"1.2.3", true},    Case{"123456789.0.1", true},
      Case{"1234567890.0.1", false}, Case{"01.2.3", false},  Case{"1.2", false},
      Case{"1.2.3-beta", false},     Case{"1.2.3.4", false}, Case{"", false},
      Case{"1..3", false},           Case{"a.b.c", false},   Case{"1.2.3.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidVersion(c.v), c.ok) << c.v;
  EXPECT_TRUE(ValidOperationID(kOperationID));
  // Upper-case hex is refused, so one identifier has a single spelling and can be compared as
  // text.
  EXPECT_FALSE(ValidOperationID("0123456789ABCDEF0123456789abcdef"));
  // One character too many: the whole text must match, not just its beginning.
  EXPECT_FALSE(ValidOperationID(kOperationID + "0"));
  EXPECT_TRUE(ValidDigest(kPackageDigest));
  EXPECT_FALSE(ValidDigest(std::string(64, 'A')));
  // 'g' is the first letter past the hex digits, so this has the right length and case and fails
  // on the character alone.
  EXPECT_FALSE(ValidDigest(std::string(64, 'g')));
}

TEST(Patterns, CompareAndLine) {
  // Parts compare as numbers: 10 is greater than 9, although "10" sorts before "9" as text.
  EXPECT_EQ(CompareVersions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(CompareVersions("1.9.9", "1.10.0"), -1);
  EXPECT_EQ(CompareVersions("2.0.0", "2.0.0"), 0);
  EXPECT_EQ(CompareVersions("0.0.10", "0.0.9"), 1);
  // The first part decides even when the later parts of the other version are at their largest
  // nine-digit value.
  EXPECT_EQ(CompareVersions("999999999.0.0", "999999998.999999999.999999999"), 1);
  // Below 1.0.0 a new second number starts a new line, so 0.4 and 0.5 differ. From 1 on the first
  // number alone decides, so 1.4.1 and 1.5.0 share a line.
  EXPECT_FALSE(SameLine("0.4.1", "0.5.0"));
  EXPECT_TRUE(SameLine("0.4.1", "0.4.9"));
  EXPECT_TRUE(SameLine("1.4.1", "1.5.0"));
  EXPECT_FALSE(SameLine("1.4.1", "2.0.0"));
  // An update must be newer and stay on the same line. Equal and older versions fail the first
  // condition; 2.0.0 and 0.5.0 are newer but fail the second.
  EXPECT_TRUE(UpdateEligible("1.4.1", "1.5.0"));
  EXPECT_FALSE(UpdateEligible("1.5.0", "1.5.0"));
  EXPECT_FALSE(UpdateEligible("1.5.0", "1.4.9"));
  EXPECT_FALSE(UpdateEligible("1.5.0", "2.0.0"));
  EXPECT_FALSE(UpdateEligible("0.4.1", "0.5.0"));
}

TEST(Request, Validation) {
  struct Case {
    const char* name;
    Request r;
    bool ok;
  };
  // Returns a changed copy of the baseline, so a table entry shows just what differs. It is
  // generic so that it can take each lambda directly.
  auto with = [](auto f) {
    Request r = updateRequest();
    f(r);
    return r;
  };
  // The limits are tested from both sides: a size of 67108864 passes and one byte more fails, and
  // owner 2147483647 passes while 2147483648 fails. The reconcile entries are spelled out in full
  // because they must have empty package members, which the baseline does not.
  const std::array cases = {
      Case{"update v2", updateRequest(), true},
      Case{"size at cap", with([](Request& r) { r.size = kMaxPackageSize; }), true},
      Case{"size over cap", with([](Request& r) { r.size = kMaxPackageSize + 1; }), false},
      Case{"size zero", with([](Request& r) { r.size = 0; }), false},
      Case{"owner max", with([](Request& r) { r.owner_uid = 2147483647; }), true},
      Case{"owner over", with([](Request& r) { r.owner_uid = 2147483648; }), false},
      Case{"owner negative", with([](Request& r) { r.owner_uid = -1; }), false},
      Case{"v1 owner 5", with([](Request& r) {
             r.schema_version = kRequestSchemaV1;
             r.owner_uid = 5;
           }),
           false},
      Case{"v1 owner 0", with([](Request& r) {
             // Switching the schema is not enough: the baseline's owner 501 would make version 1
             // fail, so it is set to 0 as well.
             r.schema_version = kRequestSchemaV1;
             r.owner_uid = 0;
           }),
           true},
      Case{"bad schema",
           with([](Request& r) { r.schema_version = "quinda.maintenance-request.v3"; }), false},
      Case{"upper op",
           with([](Request& r) { r.operation_id = "0123456789ABCDEF0123456789abcdef"; }), false},
      Case{"upper sha", with([](Request& r) { r.sha256 = std::string(64, 'A'); }), false},
      Case{"bad version", with([](Request& r) { r.version = "1.2"; }), false},
      Case{"reconcile",
           Request{std::string(kRequestSchemaV2), "reconcile", kOperationID, "", "", 0, 7}, true},
      Case{"reconcile size 1",
           Request{std::string(kRequestSchemaV2), "reconcile", kOperationID, "", "", 1, 7}, false},
      Case{"reconcile version",
           Request{std::string(kRequestSchemaV2), "reconcile", kOperationID, "1.0.0", "", 0, 7},
           false},
      Case{"other action", with([](Request& r) { r.action = "remove"; }), false},
  };
  for (const auto& c : cases) {
    auto s = ValidateRequest(c.r);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    // Every refusal must carry the same error kind, whichever rule caused it.
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrInvalidRequest())) << c.name;
    }
  }
}

TEST(Request, EncodeOmitsEmptyMembersAndRoundTrips) {
  auto frame = EncodeRequest(updateRequest());
  ASSERT_TRUE(frame);
  // Fixes the text and member order, with owner_uid last.
  EXPECT_EQ(*FramePayload(*frame),
            R"({"schema_version":"quinda.maintenance-request.v2","action":"update",)"
            R"("operation_id":"0123456789abcdef0123456789abcdef","version":"1.2.3",)"
            R"("sha256":")" +
                kPackageDigest + R"(","size":1000,"owner_uid":501})");
  auto back = DecodeRequest(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, updateRequest());

  // The smallest request: the empty package members and the owner of 0 leave no trace in the
  // payload, and decoding must restore them as the defaults.
  Request rec{std::string(kRequestSchemaV1), "reconcile", kOperationID, "", "", 0, 0};
  auto rf = EncodeRequest(rec);
  ASSERT_TRUE(rf);
  EXPECT_EQ(*FramePayload(*rf),
            R"({"schema_version":"quinda.maintenance-request.v1","action":"reconcile",)"
            R"("operation_id":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(*DecodeRequest(*rf), rec);
  // Version 2 names owner 0 explicitly, as its last member, and round-trips.
  auto root = EncodeRequest(updateRequest(0));
  ASSERT_TRUE(root);
  // Checks the end of the text because position matters here, not just presence. Owner 0 is the
  // case that an omit-when-zero rule would lose.
  EXPECT_TRUE(FramePayload(*root)->ends_with(R"(,"size":1000,"owner_uid":0})"));
  EXPECT_EQ(*DecodeRequest(*root), updateRequest(0));
}

TEST(Request, DecodeMemberSets) {
  // head has no comma at either end and upd starts with one, so "head + upd" and "head + one more
  // member" both give well-formed JSON. The refusals below are then about members, not syntax.
  const std::string head = R"("operation_id":")" + kOperationID + R"(")";
  const std::string upd = R"(,"version":"1.2.3","sha256":")" + kPackageDigest + R"(","size":5)";
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  // Covers what the validator can't see. Owner 0 written out is refused in version 1 and required
  // in version 2, although both decode to the same number. An empty version member in a reconcile
  // is refused for being there at all. Numbers must be written as integers, so 5.0 and "5" fail
  // where 5 passes, and member names match by exact case.
  const std::array cases = {
      Case{"v1 update",
           R"({"schema_version":"quinda.maintenance-request.v1","action":"update",)" + head + upd +
               "}",
           true},
      Case{
          "v1 reconcile",
          R"({"schema_version":"quinda.maintenance-request.v1","action":"reconcile",)" + head + "}",
          true},
      Case{"v1 carrying owner 0",
           R"({"schema_version":"quinda.maintenance-request.v1","action":"reconcile",)" + head +
               R"(,"owner_uid":0})",
           false},
      Case{"v2 reconcile",
           R"({"schema_version":"quinda.maintenance-request.v2","action":"reconcile",)" + head +
               R"(,"owner_uid":9})",
           true},
      Case{"v2 update without owner",
           R"({"schema_version":"quinda.maintenance-request.v2","action":"update",)" + head + upd +
               "}",
           false},
      Case{"v2 update with explicit owner 0",
           R"({"schema_version":"quinda.maintenance-request.v2","action":"update",)" + head + upd +
               R"(,"owner_uid":0})",
           true},
      Case{"reconcile with empty version member",
           R"({"schema_version":"quinda.maintenance-request.v2","action":"reconcile",)" + head +
               R"(,"version":"","owner_uid":9})",
           false},
      Case{"update with null size",
           R"({"schema_version":"quinda.maintenance-request.v1","action":"update",)" + head +
               R"(,"version":"1.2.3","sha256":")" + kPackageDigest + R"(","size":null})",
           false},
      Case{"unknown member",
           R"({"schema_version":"quinda.maintenance-request.v1","action":"reconcile",)" + head +
               R"(,"extra":1})",
           false},
      Case{"size as text",
           R"({"schema_version":"quinda.maintenance-request.v1","action":"update",)" + head +
               R"(,"version":"1.2.3","sha256":")" + kPackageDigest + R"(","size":"5"})",
           false},
      Case{"size fraction",
           R"({"schema_version":"quinda.maintenance-request.v1","action":"update",)" + head +
               R"(,"version":"1.2.3","sha256":")" + kPackageDigest + R"(","size":5.0})",
           false},
      Case{"owner negative",
           R"({"schema_version":"quinda.maintenance-request.v2","action":"reconcile",)" + head +
               R"(,"owner_uid":-1})",
           false},
      Case{
          "key in other case",
          R"({"Schema_Version":"quinda.maintenance-request.v1","action":"reconcile",)" + head + "}",
          false},
  };
  for (const auto& c : cases) {
    // FrameOf wraps the payload in a proper frame, so a refusal comes from the contents.
    auto r = DecodeRequest(FrameOf(c.payload));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrInvalidRequest())) << c.name;
    }
  }
}

// The strictest state serves as the baseline: "installed" needs both versions equal and "none" as
// next action, so a single change is enough to break it.
Status installedStatus() {
  return Status{
      std::string(kStatusSchema), "installed", kOperationID, "1.2.3", "1.2.3", "none", "verified"};
}

TEST(StatusRecord, Validity) {
  struct Case {
    const char* name;
    Status s;
    bool ok;
  };
  auto with = [](auto f) {
    Status s = installedStatus();
    f(s);
    return s;
  };
  // Two accepted entries mark where the rules stop: the reason may vary while the state is
  // "installed", and the three optionals may be unset when the state is "idle".
  const std::array cases = {
      Case{"installed", installedStatus(), true},
      Case{"installed reconcile", with([](Status& s) { s.next_action = "reconcile"; }), false},
      Case{"installed no installed version", with([](Status& s) { s.installed_version.reset(); }),
           false},
      Case{"installed versions differ", with([](Status& s) { s.target_version = "1.2.4"; }), false},
      Case{"cleanup pending", with([](Status& s) { s.reason = "cleanup_pending"; }), true},
      Case{"idle all null",
           Status{std::string(kStatusSchema), "idle", {}, {}, {}, "none", "no_operation"}, true},
      Case{"bad state", with([](Status& s) { s.state = "done"; }), false},
      Case{"bad reason", with([](Status& s) { s.reason = "ok"; }), false},
      Case{"bad next", with([](Status& s) { s.next_action = "retry"; }), false},
      Case{"bad op", with([](Status& s) { s.operation_id = "x"; }), false},
      Case{"bad schema", with([](Status& s) { s.schema_version = "quinda.maintenance-status.v2"; }),
           false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidStatus(c.s), c.ok) << c.name;
    // The encoder must agree with ValidStatus in each case, so an invalid status can't reach a
    // frame.
    EXPECT_EQ(static_cast<bool>(EncodeStatus(c.s)), c.ok) << c.name;
  }
}

TEST(StatusRecord, WritesSevenMembersWithNulls) {
  // Mixes unset and set optionals: the unset ones must appear as null, not vanish. The state is
  // "busy", so a lone installed version is allowed.
  Status s{std::string(kStatusSchema), "busy", {}, {}, "1.0.0", "status", "in_progress"};
  BufferWriter out;
  ASSERT_TRUE(WriteStatus(out, s));
  EXPECT_EQ(*FramePayload(out.Data()),
            R"({"schema_version":"quinda.maintenance-status.v1","state":"busy",)"
            R"("operation_id":null,"target_version":null,"installed_version":"1.0.0",)"
            R"("next_action":"status","reason":"in_progress"})");
}

// Reports success with one byte fewer than it was given, the case in which just the count reveals
// the loss.
class ShortWriter final : public ByteWriter {
 public:
  Result<std::size_t> Write(const char*, std::size_t n) override { return n - 1; }
};

TEST(StatusRecord, ShortWriteIsAnError) {
  ShortWriter w;
  auto s = WriteStatus(w, installedStatus());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "short write");
  // An invalid status must fail before any output, so the recording writer has to stay empty.
  BufferWriter out;
  Status bad = installedStatus();
  bad.state = "nope";
  EXPECT_FALSE(WriteStatus(out, bad));
  EXPECT_TRUE(out.Data().empty());
}

}  // namespace
}  // namespace quinda::maintenance
