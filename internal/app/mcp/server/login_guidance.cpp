// Login repair guidance.
#include "internal/app/mcp/server/login_guidance.hpp"

#include <algorithm>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/names.hpp"
#include "internal/json/quote.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

namespace {

// Codes matched in full, for which loginRepairGuidance tries to offer a new sign-in. Other codes
// with the oauth_ or credential_ prefix still count as login errors but keep the general text.
constexpr std::string_view kReauthorizationCodes[] = {"credential_reauthorization_required",
                                                      "authentication_required",
                                                      "oauth_refresh_verification_failed",
                                                      "oauth_refresh_account_mismatch",
                                                      "oauth_token_scope_mismatch",
                                                      "oauth_refresh_persistence_unknown",
                                                      "oauth_exchange_rejected"};

// Nothing can be escaped inside POSIX single quotes, so a quote in the word closes the string,
// adds a double-quoted ' and opens it again: it's becomes 'it'"'"'s'. An empty word gives '' and
// so stays a word of its own.
std::string quoteWord(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The saved-login loader of a version 2 connection, when it has one.
std::function<Result<config::ProfileV2>(const Context&)> savedLoginLoader(
    const mcpConnection& conn) {
  // The empty function tells loginRepairGuidance that there is no saved login to load, so it must
  // be tested before it is called.
  if (!conn.targets) return {};
  return conn.targets->profile;
}

}  // namespace

// The limit counts bytes, and the marker comes on top of it: 1025 bytes in give 1024 + 14 = 1038
// bytes out. Text of exactly 1024 bytes is returned whole.
std::string boundedGuidanceText(std::string_view text) {
  if (text.size() <= 1024) return std::string(text);
  return std::string(text.substr(0, 1024)) + "...[truncated]";
}

// The prefixes make a new oauth_, credential_ or connection_profile_ code a login error with no
// change here, and status 401 counts whatever the code says. Both the start-up path and
// mcpRecoveryState::enrich choose their guidance by this answer.
bool isMCPLoginError(const model::ErrorEnvelope& e) {
  const std::string& c = e.code;
  return c == "config_invalid" || c == "profile_not_found" ||
         c == "connection_environment_credentials" || c == "connection_identity_changed" ||
         c == "authentication_required" || c.starts_with("connection_profile_") ||
         c.starts_with("oauth_") || c.starts_with("credential_") || e.http_status == 401;
}

// An empty first word still adds '' to the output, so the test for a separator also holds for the
// words after it.
std::string recoveryCommand(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += quoteWord(w);
  }
  return out;
}

// The first source that exists wins: the frozen identity of a version 2 file, then the start-up
// record, then the session's version 2 login. The last resort knows just the auth type, and the
// guidance then names no OAuth mode or server.
config::AccountIdentity recoveryIdentity(const mcpConnection& conn) {
  if (conn.targets) return conn.targets->config.identity;
  if (conn.startup) return conn.startup->Identity();
  if (conn.session.ProfileV2) return profileMCPIdentity(*conn.session.ProfileV2);
  config::AccountIdentity id;
  id.AuthType = conn.session.Profile.AuthType;
  return id;
}

// An unknown name is no error: it gives an empty identity, which mcpLoginGuidance words as an
// unavailable login method.
config::AccountIdentity mcpSavedRecoveryIdentity(const config::RuntimeConfig& rc,
                                                 const std::string& name) {
  if (auto v2 = rc.V2Profile(name)) return profileMCPIdentity(*v2);
  config::AccountIdentity id;
  if (auto it = rc.Profiles.find(name); it != rc.Profiles.end()) id.AuthType = it->second.AuthType;
  return id;
}

std::string mcpLoginGuidance(std::string_view name, std::string_view code,
                             const config::AccountIdentity& identity) {
  // Cut first, then sanitized, so the sanitizer handles at most the bounded text and its marker.
  const std::string shown = security::SanitizeTerminal(boundedGuidanceText(name));
  // Grows by the parts that are known, for example "oauth, OAuth mode direct, server " and the
  // issuer origin; an API token login stays at "api-token".
  std::string method =
      identity.AuthType.empty() ? "original login method unavailable" : identity.AuthType;
  if (!identity.OAuthMode.empty()) method += ", OAuth mode " + identity.OAuthMode;
  if (!identity.OAuthIssuerOrigin.empty()) method += ", server " + identity.OAuthIssuerOrigin;
  method = security::SanitizeTerminal(boundedGuidanceText(method));
  const std::string doctor = "quinda auth doctor --profile " + quoteWord(shown);
  std::string text = "A person must inspect login " + json::Quote(shown) + " (" + method +
                     ") with " + doctor +
                     ". Keep its original login method and server; do not use another active "
                     "login.";
  // Just these two codes add a sentence; the others differ only in the advice that
  // loginRepairGuidance appends.
  if (code == "connection_identity_changed") {
    text +=
        " The identity changed; choose the intended account explicitly with MCP setup before "
        "reconnecting.";
  } else if (code == "connection_profile_busy") {
    text += " A login update is in progress; let it finish before repairing it.";
  }
  return security::SanitizeTerminal(text);
}

namespace {

// The browser authorization that renews the saved OAuth login n with its
// own method, server, permissions and account.
std::string browserAuthorizationText(const config::ProfileV2& login, const std::string& n) {
  // The login's own settings are repeated in full, and the expected account UUID ties the sign-in
  // to the same account.
  std::vector<std::string> words = {"quinda",
                                    "auth",
                                    "login",
                                    "--name",
                                    n,
                                    "--type",
                                    "oauth",
                                    "--oauth-mode",
                                    login.OAuthMode,
                                    "--policy",
                                    login.Policy,
                                    "--expected-account-uuid",
                                    login.AccountUUID};
  // Each mode needs its own flags: an organization login names its broker, a direct login its
  // client ID. The client secret is left out of the command, and the text below sends it to the
  // prompt.
  if (login.OAuthMode == "organization") {
    words.insert(words.end(), {"--oauth-broker", login.OAuthIssuerOrigin});
  } else if (login.OAuthMode == "direct") {
    words.insert(words.end(),
                 {"--oauth-client-id", login.OAuthClientID, "--oauth-private-consumer"});
  }
  std::string text = "A person must complete browser authorization for this saved login with " +
                     recoveryCommand(words) + ".";
  if (login.OAuthMode == "direct") {
    text +=
        " Enter the private consumer secret only at the protected prompt; never include "
        "it in a command or message.";
  }
  return text;
}

// A login that must be authorized again: the browser authorization when the
// saved login is a valid OAuth login of the same identity, otherwise text
// and the advice to inspect it.
std::string reauthorizationText(
    const std::function<Result<config::ProfileV2>(const Context&)>& loader, const std::string& n,
    const config::AccountIdentity& identity, std::string text) {
  // A failed load is not reported as an error: same stays false and the person is told to inspect
  // the login instead.
  auto login = loader(Context::Background());
  bool same = false;
  // The login is checked inside a default document that holds nothing else, so other saved logins
  // cannot affect the result. A command is offered only if name, document and identity all pass.
  if (login && config::ValidateProfileName(n)) {
    config::ConfigV2 doc = config::DefaultV2();
    doc.Profiles = std::map<std::string, config::ProfileV2>{{n, *login}};
    same = static_cast<bool>(config::ValidateV2(doc)) && profileMCPIdentity(*login) == identity;
  }
  // An API token login can match the identity as well, but it has no browser sign-in, so it gets
  // the doctor command.
  if (same && login->AuthType == "oauth") return browserAuthorizationText(*login, n);
  const std::string doctor = recoveryCommand({"quinda", "auth", "doctor", "--profile", n});
  return text + " Inspect the current profile with " + doctor +
         "; do not guess its login settings.";
}

// The repair a failure of the local setup needs first, or nothing.
std::string_view localRepairText(std::string_view code) {
  // Each text begins with a space because it is appended to finished sentences; a code without a
  // local repair adds nothing.
  if (code == "config_invalid") {
    return " Restore readable, valid Quinda configuration for the OS user running this "
           "connection; browser authorization is not the first repair step.";
  }
  if (code == "connection_environment_credentials") {
    return " Remove environment credential overrides from this connection; it uses the named "
           "saved login.";
  }
  if (code == "credential_vault_unavailable") {
    return " Run as the OS user who owns this login and unlock or permit access to their "
           "credential vault if required.";
  }
  return "";
}

}  // namespace

std::string loginRepairGuidance(const mcpConnection& conn, std::string_view name,
                                std::string_view code) {
  const config::AccountIdentity identity = recoveryIdentity(conn);
  // Returns before the closing advice, which promises that no reconnect is needed; for a changed
  // identity the guidance asks for MCP setup before reconnecting.
  if (code == "connection_identity_changed") return mcpLoginGuidance(name, code, identity);
  const std::string n(name);
  std::string text = mcpLoginGuidance(name, code, identity);
  auto loader = savedLoginLoader(conn);
  const bool reauthorize =
      std::find(std::begin(kReauthorizationCodes), std::end(kReauthorizationCodes), code) !=
      std::end(kReauthorizationCodes);
  // Replaces the last part of the guidance or extends it, depending on what the saved login looks
  // like now. Without a loader the general text stands.
  if (reauthorize && loader) text = reauthorizationText(loader, n, identity, std::move(text));
  text += localRepairText(code);
  text +=
      " After same-identity repair, call context_get and continue the original task in this "
      "same connection; no reconnect is needed. Do not repeat an uncertain write without "
      "inspecting its recovery reads.";
  // The whole text is sanitized once more, because the commands added above carry the login name
  // and settings as they were saved.
  return security::SanitizeTerminal(text);
}

Error mcpStartupRecovery(const Error& err, std::string_view name,
                         const config::AccountIdentity& identity) {
  const clierr::Error* rec = clierr::Find(err);
  // A failure without an error record has nowhere to put guidance and goes back unchanged.
  if (rec == nullptr) return err;
  const model::ErrorEnvelope env = mcpErrorEnvelope(err);
  if (!isMCPLoginError(env) && rec->ExitCode != 3) return err;
  // The record is changed in a copy, so err keeps its own reconciliation lines.
  auto copy = std::make_shared<clierr::Error>(*rec);
  // Replaces the earlier lines with exactly one, which enrich takes from the front of the list
  // when a connection refused to start.
  copy->Reconciliation = {mcpLoginGuidance(name, rec->Code, identity)};
  return clierr::ToError(std::move(copy));
}

}  // namespace quinda::app
