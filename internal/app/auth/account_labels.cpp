/*
 * Builds, stores and words the record of which Bitbucket account a login belongs to. A recorded or
 * a just verified identity both go through projectedAccountLabel, so the same cleaning and the
 * same choice of source hold for either. rememberAccountLabel then takes such a record, turns its
 * time text back into a clock value and hands it to a saver. Two kinds of absence stay apart
 * throughout: no record at all for an access token, and a record without a UUID when the account
 * is unknown.
 */
#include "internal/app/auth/account_labels.hpp"

#include <fmt/format.h>

#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/config/rfc3339.hpp"

namespace quinda::app {
namespace {

using json::Value;

Value optionalLabelText(const std::optional<std::string>& s) {
  // An absent text becomes an explicit null, so the member is still present in the object.
  return s ? Value::String(*s) : Value::Null();
}

std::optional<std::string> textMember(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->Str());
}

}  // namespace

Value accountLabelJSON(const std::optional<accountLabel>& label) {
  if (!label) return Value::Null();
  return Value::MakeObject({{"label", optionalLabelText(label->label)},
                            {"account_uuid", optionalLabelText(label->account_uuid)},
                            {"source", Value::String(label->source)},
                            {"verified_at", optionalLabelText(label->verified_at)}});
}

std::optional<accountLabel> accountLabelFromJSON(const Value* v) {
  if (v == nullptr || !v->IsObject()) return std::nullopt;
  accountLabel out;
  out.label = textMember(*v, "label");
  out.account_uuid = textMember(*v, "account_uuid");
  // The source is the one member that can't be null, so a missing or non-string value reads as
  // "unavailable".
  out.source = textMember(*v, "source").value_or(kLabelUnavailable);
  out.verified_at = textMember(*v, "verified_at");
  return out;
}

std::optional<accountLabel> projectedAccountLabel(std::string_view auth_type,
                                                  std::string_view account_uuid,
                                                  const config::AccountLabelRecord& recorded,
                                                  std::string_view source) {
  // Tested before the UUID, so an access token gets no record even when a UUID is passed in.
  if (auth_type == "access-token") return std::nullopt;
  accountLabel out;
  out.source = kLabelUnavailable;
  // Without an account, a recorded name or time has nothing to belong to, so both are dropped
  // here.
  if (account_uuid.empty()) return out;
  out.account_uuid = std::string(account_uuid);
  if (!recorded.VerifiedAt.empty()) out.verified_at = recorded.VerifiedAt;
  // Cleaning can leave nothing, for example for a name of only white space. The source is
  // therefore set from the cleaned label on the next line, not from the recorded one.
  if (recorded.Label) out.label = config::CleanAccountLabel({std::string_view(*recorded.Label)});
  if (out.label) out.source = std::string(source);
  return out;
}

std::optional<accountLabel> freshAccountLabel(std::string_view auth_type,
                                              std::chrono::system_clock::time_point now,
                                              const verifiedIdentity& identity) {
  config::AccountLabelRecord recorded;
  recorded.Label = identity.Label;
  // Only whole seconds are kept: 1735787045.9 s becomes "2025-01-02T03:04:05Z".
  recorded.VerifiedAt = config::formatRFC3339Seconds(config::instantOf(now).seconds);
  return projectedAccountLabel(auth_type, identity.AccountUUID, recorded, kLabelVerifiedNow);
}

std::vector<std::string> rememberAccountLabel(const Context& ctx,
                                              const std::optional<accountLabel>& label,
                                              std::string_view login,
                                              const accountLabelSaver& save) {
  // A missing name doesn't stop the save: a verified account without one is passed on with a null
  // label.
  if (!label || !label->account_uuid || !label->verified_at) return {};
  auto warning = [&] {
    return std::vector<std::string>{
        fmt::format("The login is valid, but its account name could not be saved. Run quinda "
                    "auth doctor --profile {} to try again.",
                    login)};
  };
  auto instant = config::parseRFC3339(*label->verified_at);
  if (!instant) return warning();
  // The clock's own tick may be coarser than a nanosecond, hence the explicit cast of the sum.
  auto moment = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(instant->seconds) + std::chrono::nanoseconds(instant->nanos)));
  // Calling an empty std::function would throw, so a missing saver ends in the same warning as a
  // failed save.
  if (!save) return warning();
  Status saved = save(ctx, *label->account_uuid, label->label, moment);
  if (!saved) return warning();
  return {};
}

accountLabelSaver accountLabelFile() {
  return
      [](const Context& ctx, std::string_view account_uuid, const std::optional<std::string>& label,
         std::chrono::system_clock::time_point observed_at) {
        return config::SaveAccountLabel(ctx, account_uuid, label, observed_at);
      };
}

// The order matters: the UUID is read only after the second test. Without a name, the time decides
// the wording, as it shows that the account was verified and still gave no name.
std::string accountLabelText(const std::optional<accountLabel>& label) {
  if (!label) return "Resource token (no person account).";
  if (!label->account_uuid) return "Unavailable (no saved account UUID).";
  if (label->label) return *label->label + " (" + *label->account_uuid + ")";
  if (label->verified_at) return *label->account_uuid + "; account name unavailable.";
  return *label->account_uuid + "; no recorded name.";
}

std::string loginAccountMessage(std::string_view login, std::string_view policy,
                                const std::optional<accountLabel>& label) {
  std::string first;
  if (!label || !label->account_uuid) {
    first = "Signed in with a resource token.";
  } else if (label->label) {
    first = "Signed in as " + *label->label + " (" + *label->account_uuid + ").";
  } else {
    first =
        "Signed in with account " + *label->account_uuid + ". Bitbucket did not provide a name.";
  }
  return fmt::format(
      "{} Saved login: {}.\nPermissions: {}\n\nRun quinda mcp setup to connect your coding "
      "agent.\nFor CLI commands, run quinda --help.",
      first, login, permissionLabel(policy));
}

}  // namespace quinda::app
