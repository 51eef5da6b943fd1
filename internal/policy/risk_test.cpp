/*
 * Checks the embedded classification against the committed JSON file and the operation catalogue,
 * then the permission decision and the decoder. The catalogue tests walk all its operations and
 * look each one up, so an operation added without a risk record fails here. Expected classes,
 * counts and messages are written out as literals instead of taken from the header's constants, so
 * a changed constant fails too. One test joins both halves by passing looked-up classes to
 * Authorize.
 */
#include "internal/policy/risk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/policy/document.hpp"
#include "internal/spec/catalogue.hpp"

namespace quinda::policy {
namespace {

// Reads a file below the source tree, whose root comes from the environment variable or, when that
// is unset, from the compiled-in path. A file that can't be opened gives an empty string, not an
// error, so callers must check for that.
std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("QUINDA_SOURCE_DIR");
  std::string dir = root != nullptr ? root : QUINDA_TEST_SOURCE_DIR;
  // Binary mode keeps line endings as they are, which the byte comparison and the size check rely
  // on.
  std::ifstream in(dir + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RiskPolicy, EmbeddedBytesAreTheCommittedDocument) {
  std::string committed = SourceFile("internal/policy/risk-policy.json");
  // Tells an unreadable file apart from a stale copy, which the next check reports.
  ASSERT_FALSE(committed.empty());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short hint and not both whole
  // documents.
  EXPECT_TRUE(committed == RiskPolicyDocument()) << "the embedded copy is stale: rebuild";
  EXPECT_EQ(RiskPolicyDocument().size(), 58593u);
  EXPECT_TRUE(
      RiskPolicyDocument().starts_with("{\n  \"schema_version\": \"quinda.risk-policy.v1\",\n"));
}

TEST(RiskPolicy, ClassifiesEveryCatalogueOperation) {
  // Together with the lookups below, this equal count shows up records that no operation uses,
  // provided the catalogue's identifiers are distinct. It is also the sum of the class counts at
  // the end: 181 + 46 + 39 + 32 + 31 + 2 = 331.
  ASSERT_EQ(Count(), 331u);
  std::map<std::string, int> classes;
  for (const spec::Operation& op : spec::All()) {
    SCOPED_TRACE(op.id);
    auto r = Lookup(op.id);
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, op.id);
    EXPECT_FALSE(r->rationale.empty());
    ++classes[r->risk_class];
    // The rules the review follows, checked against the catalogue's own facts.
    if (op.method == "GET" || op.read_only_post) {
      EXPECT_EQ(r->risk_class, "read");
    } else {
      // With the branch above this makes the rule hold both ways: a read class means a GET or a
      // read-only POST, and nothing else.
      EXPECT_NE(r->risk_class, "read");
    }
    if (op.unsupported_auth_context) {
      EXPECT_EQ(r->risk_class, "unsupported-auth");
    }
    // Holds in one direction only: a destructive operation is a DELETE, but a DELETE may have
    // another class, as withdrawing requested changes does in the Lookup test.
    if (r->risk_class == "destructive") {
      EXPECT_EQ(op.method, "DELETE");
      EXPECT_EQ(r->rationale, "delete operations are always high impact");
    }
  }
  EXPECT_EQ(classes, (std::map<std::string, int>{{"read", 181},
                                                 {"destructive", 46},
                                                 {"operational", 39},
                                                 {"collaborative-write", 32},
                                                 {"credential-admin", 31},
                                                 {"unsupported-auth", 2}}));
}

TEST(RiskPolicy, Lookup) {
  auto user = Lookup("GET /user");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->risk_class, "read");
  EXPECT_EQ(user->rationale, "safe retrieval operation");

  // Near misses of a known identifier: lower-case method, doubled space, leading space, another
  // method, and nothing at all. Each must fail, because the table matches exact strings.
  for (const char* id : {"get /user", "GET  /user", " GET /user", "PATCH /user", ""}) {
    auto r = Lookup(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().Message(), "operation has no reviewed risk classification");
  }

  struct Case {
    const char* id;
    const char* risk_class;
    const char* rationale;
  };
  // One operation for each of the six classes, with a second operational one that has a different
  // rationale.
  for (const Case& c : {
           Case{"POST /repositories/{workspace}/{repo_slug}/commits", "read",
                "safe retrieval operation"},
           Case{"DELETE /addon", "unsupported-auth",
                "operation documentation requires an app runtime authentication context"},
           Case{"DELETE "
                "/repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/"
                "request-changes",
                "collaborative-write", "withdraws a pull-request changes-requested decision"},
           Case{"POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge",
                "operational", "changes repository or execution state"},
           Case{"PUT /repositories/{workspace}/{repo_slug}", "operational",
                "creates or changes repository state"},
           Case{"POST /users/{selected_user}/ssh-keys", "credential-admin",
                "security, credential, runner, policy, or integration administration"},
           Case{"DELETE /repositories/{workspace}/{repo_slug}", "destructive",
                "delete operations are always high impact"},
       }) {
    auto r = Lookup(c.id);
    ASSERT_TRUE(r.has_value()) << c.id;
    EXPECT_EQ(r->risk_class, c.risk_class) << c.id;
    EXPECT_EQ(r->rationale, c.rationale) << c.id;
  }
}

TEST(Authorize, Matrix) {
  const std::vector<std::string> policies = {"read-only", "review-write", "automation", "admin"};
  // The order matters: each policy allows a prefix of this list, which is what lets one number
  // describe a row.
  const std::vector<std::string> classes = {"read", "collaborative-write", "operational",
                                            "destructive", "credential-admin"};
  // Row i allows the first allowed[i] classes.
  const std::vector<std::size_t> allowed = {1, 2, 3, 5};
  for (std::size_t p = 0; p < policies.size(); ++p) {
    for (std::size_t c = 0; c < classes.size(); ++c) {
      auto st = Authorize(policies[p], classes[c]);
      // For review-write, p is 1 and the limit 2, so classes 0 and 1 pass and operational, at 2,
      // is refused.
      EXPECT_EQ(st.has_value(), c < allowed[p]) << policies[p] << " " << classes[c];
      if (!st) {
        EXPECT_EQ(st.error().Message(), "profile policy \"" + policies[p] + "\" does not allow " +
                                            classes[c] + " operations");
      }
    }
  }
}

TEST(Authorize, OrderOfRefusals) {
  struct Case {
    std::string policy, risk_class, message;
  };
  const std::string app = "operation requires Forge or Connect app runtime authentication";
  const std::string closed = "operation is fail-closed pending risk review";
  // The app runtime and fail-closed refusals win over whatever the policy is, even an empty or
  // unknown one. The rest reach the table and are refused there, including names that differ only
  // in letter case. The last case shows that the policy is quoted with JSON escapes, so a quote or
  // newline in it can't break up the message.
  for (const Case& c : {
           Case{"review-write", "operational",
                "profile policy \"review-write\" does not allow operational operations"},
           Case{"admin", "unsupported-auth", app},
           Case{"", "unsupported-auth", app},
           Case{"bogus", "unsupported-auth", app},
           Case{"admin", "", closed},
           Case{"admin", "unclassified", closed},
           Case{"", "unclassified", closed},
           Case{"", "read", "profile policy \"\" does not allow read operations"},
           Case{"Admin", "read", "profile policy \"Admin\" does not allow read operations"},
           Case{"admin", "Read", "profile policy \"admin\" does not allow Read operations"},
           Case{"admin", "bogus", "profile policy \"admin\" does not allow bogus operations"},
           Case{"a\"b\n", "read", "profile policy \"a\\\"b\\n\" does not allow read operations"},
       }) {
    auto st = Authorize(c.policy, c.risk_class);
    ASSERT_FALSE(st.has_value()) << c.policy << "/" << c.risk_class;
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

// A POST that only reads must be open to the narrowest policy, so the decision has to follow the
// class and not the HTTP method.
TEST(Authorize, ReadOnlyPostsPassForReadOnly) {
  for (const spec::Operation& op : spec::All()) {
    if (!op.read_only_post) continue;
    auto r = Lookup(op.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(Authorize("read-only", r->risk_class).has_value()) << op.id;
  }
}

TEST(RiskPolicy, FromDocument) {
  // Unknown keys are accepted both at the top level, as schema_version, and inside a record, as
  // note.
  auto ok = RiskPolicy::FromDocument(
      R"({"schema_version":"quinda.risk-policy.v1","items":[{"id":"GET /a","class":"read","rationale":"r","note":1}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Count(), 1u);
  EXPECT_FALSE(
      RiskPolicy::FromDocument(R"({"items":[{"id":"GET /a"},{"id":"GET /a"}]})").has_value());
  // An identifier of the wrong JSON type is refused, not converted to text.
  EXPECT_FALSE(RiskPolicy::FromDocument(R"({"items":[{"id":1}]})").has_value());
  // Empty text is a decoding failure, not a policy without records.
  EXPECT_FALSE(RiskPolicy::FromDocument("").has_value());
}

}  // namespace
}  // namespace quinda::policy
