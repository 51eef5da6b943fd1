// The reviewed risk class of every catalogue operation, and the decision
// whether a login's permission policy allows an action class.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::policy {

// Risk classes.
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kCollaborativeWrite = "collaborative-write";
inline constexpr std::string_view kOperational = "operational";
inline constexpr std::string_view kDestructive = "destructive";
inline constexpr std::string_view kCredentialAdmin = "credential-admin";
inline constexpr std::string_view kUnsupportedAuth = "unsupported-auth";
// What callers pass for an action without a reviewed class.
inline constexpr std::string_view kUnclassified = "unclassified";

// Permission policies of a saved login.
inline constexpr std::string_view kReadOnly = "read-only";
inline constexpr std::string_view kReviewWrite = "review-write";
inline constexpr std::string_view kAutomation = "automation";
inline constexpr std::string_view kAdmin = "admin";

struct Risk {
  std::string id;          // catalogue identifier: method, one space, path template
  std::string risk_class;  // JSON "class"
  std::string rationale;   // short English reason, shown to users

  static constexpr auto json_fields() {
    return json::Fields(json::Field("id", &Risk::id), json::Field("class", &Risk::risk_class),
                        json::Field("rationale", &Risk::rationale));
  }
};

// An immutable classification table; safe to read from any thread.
class RiskPolicy {
 public:
  // Decodes a policy document; keys the records do not name are ignored, and a
  // repeated identifier is refused.
  static Result<RiskPolicy> FromDocument(std::string_view text);

  // The record of exactly this identifier (no normalisation).
  Result<Risk> Lookup(std::string_view id) const;
  std::size_t Count() const { return table_.size(); }

 private:
  std::unordered_map<std::string, Risk> table_;
};

// The classification built into the program, decoded on first use. A document
// that does not decode is a defect of the build: the program stops at once.
const RiskPolicy& Embedded();

// Lookup and Count of the embedded classification.
Result<Risk> Lookup(std::string_view id);
std::size_t Count();

// Nothing when the permission policy allows the class; otherwise the refusal.
// Names compare exactly; unknown policies allow nothing.
Status Authorize(std::string_view policy, std::string_view risk_class);

}  // namespace quinda::policy
