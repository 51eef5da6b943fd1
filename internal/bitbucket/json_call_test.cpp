#include "internal/bitbucket/recovery.hpp"
#include "internal/bitbucket/testing.hpp"

namespace quinda::bitbucket {
namespace {

using testbed::JsonRoute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;

constexpr const char* kCallPR = "/2.0/repositories/acme/web/pullrequests/7";
constexpr const char* kCallComments = "/2.0/repositories/acme/web/pullrequests/7/comments";

struct PullRequest {
  std::int64_t id = 0;
  std::string title;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("id", &PullRequest::id),
                        json::Field("title", &PullRequest::title));
  }
};

class JSONTest : public FakeAPITest {
 protected:
  void SetUp() override {
    FakeAPITest::SetUp();
    client_ = MakeClient();
  }
  std::shared_ptr<Client> client_;
};

TEST_F(JSONTest, DecodesIgnoringUnknownMembersAndLetterCase) {
  fake_->AddRoute(JsonRoute("GET", kCallPR, 200, R"({"ID":7,"Title":"Fix","state":"OPEN"})"));
  PullRequest pr;
  auto r = client_->JSON(Context::Background(), "GET", kCallPR, {{"fields", {"id,title"}}}, false,
                         std::nullopt, Into(pr));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pr.id, 7);
  EXPECT_EQ(pr.title, "Fix");
  auto seen = APIRequests().at(0);
  EXPECT_EQ(seen.query, "fields=id%2Ctitle");
  EXPECT_FALSE(seen.Header("Content-Type").has_value());
  EXPECT_EQ(seen.body, "");
}

TEST_F(JSONTest, SendsTheBodyAsJSON) {
  fake_->AddRoute(JsonRoute("POST", kCallComments, 201, R"({"id":99})"));
  json::Value body = json::Value::MakeObject(
      {{"content", json::Value::MakeObject({{"raw", json::Value::String("LGTM <3")}})}});
  json::Value created;
  auto r =
      client_->JSON(Context::Background(), "POST", kCallComments, {}, true, body, Into(created));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(created.Find("id")->NumberText(), "99");
  auto seen = APIRequests().at(0);
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"content":{"raw":"LGTM <3"}})");
}

TEST_F(JSONTest, UndecodableMutationAnswerIsAConfirmedButUnreadableChange) {
  fake_->AddRoute(JsonRoute("POST", kCallComments, 201, "<html>created</html>"));
  client_->SetRecoveryProfile("work");
  json::Value out;
  Response confirmed;
  auto r = client_->JSON(Context::Background(), "POST", kCallComments, {}, true,
                         json::Value::MakeObject(), Into(out), &confirmed);
  auto rec = RecordOf(r);
  EXPECT_EQ(rec.Code, "mutation_response_invalid");
  EXPECT_EQ(rec.Message, "Bitbucket confirmed the mutation but its response could not be decoded");
  EXPECT_EQ(rec.ExitCode, 11);
  EXPECT_EQ(rec.HTTPStatus, 201);
  EXPECT_EQ(rec.Outcome, "partial");
  EXPECT_THAT(rec.Reconciliation,
              ElementsAre("quinda pr view 7 --repo acme/web --profile work",
                          "quinda pr comment list 7 --repo acme/web --profile work",
                          kReconciliationListNote));
  EXPECT_EQ(confirmed.Status, 201);
  EXPECT_EQ(confirmed.Body, "<html>created</html>");
  EXPECT_EQ(APIRequests().size(), 1u);
}

TEST_F(JSONTest, UndecodableReadIsInvalidUpstreamJSON) {
  fake_->AddRoute(JsonRoute("GET", kCallPR, 200, R"({"id":"seven"})"));
  PullRequest pr;
  Response confirmed;
  auto r = client_->JSON(Context::Background(), "GET", kCallPR, {}, false, std::nullopt, Into(pr),
                         &confirmed);
  auto rec = RecordOf(r);
  EXPECT_EQ(rec.Code, "invalid_upstream_json");
  EXPECT_EQ(rec.Message, "Bitbucket returned invalid JSON");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_EQ(confirmed.Status, 0);
}

TEST_F(JSONTest, EmptyAnswerLeavesTheDestinationAlone) {
  fake_->AddRoute(JsonRoute("DELETE", kCallComments + std::string("/5"), 204, ""));
  PullRequest pr;
  pr.title = "kept";
  auto r = client_->JSON(Context::Background(), "DELETE", kCallComments + std::string("/5"), {},
                         true, std::nullopt, Into(pr));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 204);
  EXPECT_EQ(pr.title, "kept");
}

TEST_F(JSONTest, ErrorsOfDoPassThrough) {
  fake_->AddRoute(JsonRoute("GET", kCallPR, 404, R"({"error":{"message":"nope"}})"));
  PullRequest pr;
  auto rec = RecordOf(
      client_->JSON(Context::Background(), "GET", kCallPR, {}, false, std::nullopt, Into(pr)));
  EXPECT_EQ(rec.Code, "upstream_http_404");
  EXPECT_EQ(rec.ExitCode, 5);
}

class VerifyRepositoryTest : public JSONTest {};

TEST_F(VerifyRepositoryTest, GivesTheUUIDAsBitbucketWroteIt) {
  const std::string uuid = "{1b2c3d4e-0000-4000-8000-00000000abcd}";
  fake_->AddRoute(JsonRoute("GET", "/2.0/repositories/my%20team/web", 200,
                            R"({"uuid":")" + uuid + R"(","full_name":"my team/web"})"));
  auto got = client_->VerifyRepository(Context::Background(), "my team/web", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, uuid);
  EXPECT_EQ(*client_->VerifyRepository(Context::Background(), "my team/web", uuid), uuid);
}

TEST_F(VerifyRepositoryTest, DifferentUUIDIsRefused) {
  fake_->AddRoute(JsonRoute("GET", "/2.0/repositories/acme/web", 200,
                            R"({"uuid":"{1b2c3d4e-0000-4000-8000-00000000abcd}"})"));
  auto rec = RecordOf(client_->VerifyRepository(Context::Background(), "acme/web",
                                                "{1B2C3D4E-0000-4000-8000-00000000ABCD}"));
  EXPECT_EQ(rec.Code, "repository_uuid_mismatch");
  EXPECT_EQ(rec.Message, "repository UUID does not match the trusted binding");
  EXPECT_EQ(rec.ExitCode, 6);
}

TEST_F(VerifyRepositoryTest, MissingUUIDIsRefused) {
  fake_->AddRoute(JsonRoute("GET", "/2.0/repositories/acme/web", 200, R"({"uuid":""})"));
  auto rec = RecordOf(client_->VerifyRepository(Context::Background(), "acme/web", ""));
  EXPECT_EQ(rec.Code, "repository_uuid_missing");
  EXPECT_EQ(rec.ExitCode, 7);
}

TEST_F(VerifyRepositoryTest, UnknownRepositoryIsNotFound) {
  fake_->AddRoute(JsonRoute("GET", "/2.0/repositories/acme/gone", 404, "{}"));
  EXPECT_EQ(RecordOf(client_->VerifyRepository(Context::Background(), "acme/gone", "")).ExitCode,
            5);
}

TEST_F(VerifyRepositoryTest, MalformedRepositoryIsRefusedBeforeAnyRequest) {
  for (const char* repo : {"acme", "acme/web/extra", "/web", "acme/", "acme/.."}) {
    auto rec = RecordOf(client_->VerifyRepository(Context::Background(), repo, ""));
    EXPECT_EQ(rec.Code, "invalid_repository") << repo;
    EXPECT_EQ(rec.Message, "repository: expected workspace/repository") << repo;
    EXPECT_EQ(rec.ExitCode, 2);
  }
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

}  // namespace
}  // namespace quinda::bitbucket
