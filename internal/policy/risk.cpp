/*
 * Turns a policy document into a table from identifier to risk record, and decides whether a
 * permission policy covers a risk class. The free lookup functions share one table that is built
 * on first use. Authorize does not consult that table: it works on the class its caller passes in.
 */
#include "internal/policy/risk.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "internal/base/defect.hpp"
#include "internal/json/quote.hpp"
#include "internal/policy/document.hpp"

namespace quinda::policy {

namespace {

struct Document {
  std::vector<Risk> items;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("items", &Document::items));
  }
};

struct Allowance {
  std::string_view policy;
  std::array<std::string_view, 5> classes;  // empty entries allow nothing
};

// The permission table. No row names "unsupported-auth" or an unclassified
// action, so no policy can allow them even without the checks in Authorize.
constexpr std::array<Allowance, 4> kAllowances = {{
    {kReadOnly, {kRead}},
    {kReviewWrite, {kRead, kCollaborativeWrite}},
    {kAutomation, {kRead, kCollaborativeWrite, kOperational}},
    {kAdmin, {kRead, kCollaborativeWrite, kOperational, kDestructive, kCredentialAdmin}},
}};

// Only the row of the named policy is searched, so a wider policy must repeat the classes of a
// narrower one: automation lists operational and passes, while review-write does not.
bool Allows(std::string_view policy, std::string_view risk_class) {
  if (risk_class.empty()) return false;  // the padding of shorter rows
  for (const Allowance& row : kAllowances) {
    if (row.policy != policy) continue;
    return std::find(row.classes.begin(), row.classes.end(), risk_class) != row.classes.end();
  }
  return false;
}

}  // namespace

Result<RiskPolicy> RiskPolicy::FromDocument(std::string_view text) {
  Document doc;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  if (Status st = json::DecodeText(text, doc, {}, options); !st) {
    return Fail(Error::Wrap("decode risk policy", st.error()));
  }
  RiskPolicy p;
  for (Risk& r : doc.items) {
    // Copied out because the record is moved from in the next step, while the key and the refusal
    // still need the identifier.
    std::string id = r.id;
    if (!p.table_.emplace(id, std::move(r)).second)
      return Fail("risk policy repeats identifier: " + id);
  }
  return p;
}

Result<Risk> RiskPolicy::Lookup(std::string_view id) const {
  // The map's default hash takes only std::string, so the view is converted first.
  auto it = table_.find(std::string(id));
  if (it == table_.end()) return Fail("operation has no reviewed risk classification");
  return it->second;
}

const RiskPolicy& Embedded() {
  // Initialised once even when threads race for the first call. The table is never deleted, so
  // references to it stay valid while static objects are destroyed at exit.
  static const RiskPolicy* policy = [] {
    Result<RiskPolicy> p = RiskPolicy::FromDocument(RiskPolicyDocument());
    if (!p) {
      Defect("embedded risk policy is unusable: " + p.error().Message());
    }
    // value() rather than *p: with *p, GCC 12 at -O3 reports a false
    // -Warray-bounds in the destructor of the result.
    return new RiskPolicy(std::move(p).value());
  }();
  return *policy;
}

Result<Risk> Lookup(std::string_view id) {
  return Embedded().Lookup(id);
}
std::size_t Count() {
  return Embedded().Count();
}

Status Authorize(std::string_view policy, std::string_view risk_class) {
  // Tested before the policy, so even admin or an unknown policy gets this reason.
  if (risk_class == kUnsupportedAuth)
    return Fail("operation requires Forge or Connect app runtime authentication");
  if (risk_class == kUnclassified || risk_class.empty())
    return Fail("operation is fail-closed pending risk review");
  if (Allows(policy, risk_class)) return {};
  return Fail("profile policy " + json::Quote(policy) + " does not allow " +
              std::string(risk_class) + " operations");
}

}  // namespace quinda::policy
