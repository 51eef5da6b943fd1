/*
 * Pins the JSON form of the broker records, then follows a WireError into an error chain and back
 * out. Encoded text is compared whole, so renaming or reordering a field in json_fields breaks
 * these tests.
 */
#include "internal/oauthwire/records.hpp"

#include <gtest/gtest.h>

namespace quinda::oauthwire {
namespace {

TEST(Records, KeysAndOmissions) {
  // Values are given by position, so a member inserted into the struct would shift them. The empty
  // scope must vanish from the output, key included.
  Token t{"at", "rt", "Bearer", 7200, ""};
  EXPECT_EQ(
      json::EncodeText(t),
      R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":7200})");
  t.scope = "repository pullrequest";
  EXPECT_EQ(
      json::EncodeText(t),
      R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":7200,"scope":"repository pullrequest"})");

  // The three members left unset are two empty strings and a status of 0, and all three keys are
  // dropped. error and message have no omit option.
  WireError bare{"invalid_grant", "refresh token revoked"};
  EXPECT_EQ(json::EncodeText(bare),
            R"({"error":"invalid_grant","message":"refresh token revoked"})");
  WireError full{"rate_limited", "slow down", "not_sent", 429, "c-1"};
  EXPECT_EQ(
      json::EncodeText(full),
      R"({"error":"rate_limited","message":"slow down","outcome":"not_sent","upstream_status":429,"correlation_id":"c-1"})");

  EXPECT_EQ(
      json::EncodeText(Discovery{"quinda.oauth.simple.v1", "cid", "https://b.example/cb"}),
      R"({"protocol_version":"quinda.oauth.simple.v1","client_id":"cid","callback_url":"https://b.example/cb"})");
  EXPECT_EQ(json::EncodeText(AuthorizeRequest{"ch"}), R"({"code_challenge":"ch"})");
  EXPECT_EQ(json::EncodeText(TokenRequest{"id", "ver"}),
            R"({"login_id":"id","code_verifier":"ver"})");
  EXPECT_EQ(json::EncodeText(RefreshRequest{"rt"}), R"({"refresh_token":"rt"})");
  EXPECT_EQ(json::EncodeText(AuthorizeResponse{"id", "https://x", 600, 5}),
            R"({"login_id":"id","authorization_url":"https://x","expires_in":600,"interval":5})");
}

TEST(Records, DecodeAuthorizeResponse) {
  AuthorizeResponse r;
  ASSERT_TRUE(
      json::DecodeText(
          R"({"login_id":"L","authorization_url":"https://bitbucket.org/x","expires_in":600,"interval":5})",
          r)
          .has_value());
  EXPECT_EQ(r.login_id, "L");
  EXPECT_EQ(r.expires_in, 600);
  EXPECT_EQ(r.interval, 5);
  AuthorizeResponse bad;
  // An int64 field takes neither a fraction nor a quoted number; both are errors rather than being
  // rounded or converted.
  EXPECT_FALSE(json::DecodeText(R"({"expires_in":1.5})", bad).has_value());
  EXPECT_FALSE(json::DecodeText(R"({"expires_in":"600"})", bad).has_value());
}

TEST(Records, ErrorAsErrorValue) {
  WireError e{"invalid_client", "unknown client", "confirmed_rejected", 401, ""};
  EXPECT_EQ(e.Text(), "invalid_client: unknown client");
  quinda::Error err = e.ToError();
  EXPECT_EQ(err.Message(), "invalid_client: unknown client");
  // The pointer leads into the chain that err holds, so it must not be used after that chain is
  // gone.
  const auto* node = err.As<WireErrorNode>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Record().upstream_status, 401);
  quinda::Error wrapped = quinda::Error::Wrap("refresh", err);
  EXPECT_EQ(wrapped.Message(), "refresh: invalid_client: unknown client");
  // Wrapping changes the message but keeps the node reachable, so a caller can read the record's
  // fields instead of parsing text.
  ASSERT_NE(wrapped.As<WireErrorNode>(), nullptr);
  EXPECT_EQ(wrapped.As<WireErrorNode>()->Record().outcome, "confirmed_rejected");
}

}  // namespace
}  // namespace quinda::oauthwire
