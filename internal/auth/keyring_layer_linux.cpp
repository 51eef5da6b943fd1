// The Secret Service (libsecret) as the user's keyring. Items carry the
// attributes "service" and "account" and live in the default collection.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "internal/auth/keyring_layer.hpp"
#include "internal/auth/vault.hpp"

namespace quinda::auth::keyring {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.quinda.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

Error layerError(GError* err, const char* what) {
  std::string text = std::string("keyring ") + what + " failed";
  if (err != nullptr) {
    text += ": ";
    text += err->message;
    g_error_free(err);
  }
  return Error::Msg(std::move(text));
}

}  // namespace

Result<std::string> Find(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(),
                                             "account", a.c_str(), nullptr);
  if (err != nullptr) return Fail(layerError(err, "lookup"));
  if (value == nullptr) return Fail(ErrKeyringNotFound());
  std::string out(value);
  secret_password_free(value);
  return out;
}

Status Store(std::string_view service, std::string_view account, std::string_view stored) {
  std::string s(service), a(account), v(stored);
  std::string label = s + ":" + a;
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           v.c_str(), nullptr, &err, "service", s.c_str(),
                                           "account", a.c_str(), nullptr);
  if (err != nullptr || !ok) return Fail(layerError(err, "store"));
  return {};
}

Status Remove(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
  if (err != nullptr) return Fail(layerError(err, "delete"));
  if (!removed) return Fail(ErrKeyringNotFound());
  return {};
}

}  // namespace quinda::auth::keyring
