// Secret values kept out of what the program writes: the forms in which a
// secret can come back inside a text, their removal from texts and JSON
// values, and the secrets of the credentials this process signs with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.hpp"

namespace quinda::security {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every form in which one of the values may come back inside a text: as
// sent, as SanitizeTerminal shows it, and escaped as inside a JSON text;
// longest first, so that a secret holding another is removed whole. Empty
// values are left out.
std::vector<std::string> SecretForms(const std::vector<std::string>& values);

// The text, or every text of the value (member names too), with each form
// replaced by "[redacted]".
std::string WithoutSecrets(std::string text, const std::vector<std::string>& forms);
json::Value WithoutSecrets(json::Value value, const std::vector<std::string>& forms);

// Records the secret values of a credential this process signs requests
// with, for the writers of results and error records; values shorter than 8
// bytes are not kept. Safe from any thread; values are kept until the
// process ends.
void RememberCredentialSecrets(const std::vector<std::string>& values);
// The forms (as SecretForms) of every value remembered so far.
std::vector<std::string> CredentialSecretForms();

}  // namespace quinda::security
