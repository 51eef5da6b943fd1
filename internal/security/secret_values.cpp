#include "internal/security/secret_values.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/json/write.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::security {

std::vector<std::string> SecretForms(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    const std::string quoted = json::Write(json::Value::String(value));
    for (std::string form : {value, SanitizeTerminal(value), quoted.substr(1, quoted.size() - 2)}) {
      if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) {
        out.push_back(std::move(form));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string WithoutSecrets(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& secret : forms) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

json::Value WithoutSecrets(json::Value v, const std::vector<std::string>& forms) {
  if (forms.empty()) return v;
  if (v.IsString()) return json::Value::String(WithoutSecrets(v.Str(), forms));
  if (v.IsArray()) {
    for (json::Value& item : v.Items()) item = WithoutSecrets(std::move(item), forms);
  } else if (v.IsObject()) {
    for (auto& [key, member] : v.Members()) {
      key = WithoutSecrets(std::move(key), forms);
      member = WithoutSecrets(std::move(member), forms);
    }
  }
  return v;
}

namespace {

// Shorter values are too common inside ordinary text to be told apart from
// it, and no credential Bitbucket issues is that short.
constexpr std::size_t kMinSecretBytes = 8;

struct rememberedSecrets {
  std::mutex mu;
  std::set<std::string> values;
  std::vector<std::string> forms;
};

rememberedSecrets& remembered() {
  static rememberedSecrets* r = new rememberedSecrets;  // never destroyed: used until exit
  return *r;
}

}  // namespace

void RememberCredentialSecrets(const std::vector<std::string>& values) {
  rememberedSecrets& r = remembered();
  std::lock_guard lock(r.mu);
  bool added = false;
  for (const std::string& v : values) {
    if (v.size() >= kMinSecretBytes) added = r.values.insert(v).second || added;
  }
  if (added) r.forms = SecretForms({r.values.begin(), r.values.end()});
}

std::vector<std::string> CredentialSecretForms() {
  rememberedSecrets& r = remembered();
  std::lock_guard lock(r.mu);
  return r.forms;
}

}  // namespace quinda::security
