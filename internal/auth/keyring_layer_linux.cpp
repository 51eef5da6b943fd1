// The Secret Service (libsecret) as the user's keyring. Items carry the
// attributes "service" and "account" and live in the default collection.
// libsecret and GLib are opened on the first keyring call: they bring a dozen
// libraries that commands which never touch the keyring should not map.
#include <libsecret/secret.h>

#include <array>
#include <memory>
#include <string>

#include "internal/auth/keyring_layer.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/dynamic_library.hpp"

namespace quinda::auth::keyring {
namespace {

constexpr std::string_view kSecret = "libsecret-1.so.0";
constexpr std::string_view kGLib = "libglib-2.0.so.0";

struct SecretLibrary {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
};

Result<SecretLibrary> load(void* secret, void* glib) {
  SecretLibrary l;
  Status status;
  dynlib::Bind(status, l.lookup, secret, kSecret, "secret_password_lookup_sync");
  dynlib::Bind(status, l.store, secret, kSecret, "secret_password_store_sync");
  dynlib::Bind(status, l.clear, secret, kSecret, "secret_password_clear_sync");
  dynlib::Bind(status, l.free, secret, kSecret, "secret_password_free");
  dynlib::Bind(status, l.errorFree, glib, kGLib, "g_error_free");
  if (!status) return Fail(status.error());
  return l;
}

dynlib::TableLoader<SecretLibrary> secretLoader;

// The library, or why it cannot be used; never "not found", so that callers
// report the keychain as unavailable rather than the item as missing.
Result<const SecretLibrary*> library() {
  auto lib = secretLoader.Load(std::array{kSecret, kGLib},
                                [](const auto& handles) { return load(handles[0], handles[1]); });
  if (!lib)
    return Fail(Error::Msg("keyring library could not be loaded: " + lib.error().Message()));
  return lib;
}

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

Error layerError(const SecretLibrary& lib, GError* err, const char* what) {
  std::string text = std::string("keyring ") + what + " failed";
  if (err != nullptr) {
    text += ": ";
    text += err->message;
    lib.errorFree(err);
  }
  return Error::Msg(std::move(text));
}

}  // namespace

Result<std::string> Find(std::string_view service, std::string_view account) {
  auto lib = library();
  if (!lib) return Fail(lib.error());
  std::string s(service), a(account);
  GError* err = nullptr;
  gchar* value =
      (*lib)->lookup(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err != nullptr) return Fail(layerError(**lib, err, "lookup"));
  if (value == nullptr) return Fail(ErrKeyringNotFound());
  std::string out(value);
  (*lib)->free(value);
  return out;
}

Status Store(std::string_view service, std::string_view account, std::string_view stored) {
  auto lib = library();
  if (!lib) return Fail(lib.error());
  std::string s(service), a(account), v(stored);
  std::string label = s + ":" + a;
  GError* err = nullptr;
  gboolean ok = (*lib)->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                              nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err != nullptr || !ok) return Fail(layerError(**lib, err, "store"));
  return {};
}

Status Remove(std::string_view service, std::string_view account) {
  auto lib = library();
  if (!lib) return Fail(lib.error());
  std::string s(service), a(account);
  GError* err = nullptr;
  gboolean removed =
      (*lib)->clear(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err != nullptr) return Fail(layerError(**lib, err, "delete"));
  if (!removed) return Fail(ErrKeyringNotFound());
  return {};
}

}  // namespace quinda::auth::keyring
