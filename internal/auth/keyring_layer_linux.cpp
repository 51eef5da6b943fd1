// The Secret Service (libsecret) as the user's keyring. Items carry the
// attributes "service" and "account" and live in the default collection.
// libsecret and GLib are opened on the first keyring call: they bring a dozen
// libraries that commands which never touch the keyring should not map.
#include <libsecret/secret.h>

#include <array>
#include <cstdlib>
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
  decltype(&g_quark_to_string) quarkName = nullptr;
};

Result<SecretLibrary> load(void* secret, void* glib) {
  SecretLibrary l;
  Status status;
  dynlib::Bind(status, l.lookup, secret, kSecret, "secret_password_lookup_sync");
  dynlib::Bind(status, l.store, secret, kSecret, "secret_password_store_sync");
  dynlib::Bind(status, l.clear, secret, kSecret, "secret_password_clear_sync");
  dynlib::Bind(status, l.free, secret, kSecret, "secret_password_free");
  dynlib::Bind(status, l.errorFree, glib, kGLib, "g_error_free");
  dynlib::Bind(status, l.quarkName, glib, kGLib, "g_quark_to_string");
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

// A failure of the keyring as a whole rather than of one item: the text is
// the layer's own, the explanation what a person reads instead.
class unavailableNode final : public ErrorNode {
 public:
  unavailableNode(std::string text, std::string explanation)
      : text_(std::move(text)), explanation_(std::move(explanation)) {}
  std::string Text() const override { return text_; }
  const ErrorNode* CauseNode() const override { return nullptr; }
  const std::string& Explanation() const { return explanation_; }

 private:
  std::string text_;
  std::string explanation_;
};

constexpr std::string_view kAgentHosts =
    " An agent host must pass DBUS_SESSION_BUS_ADDRESS in the environment it starts quinda mcp "
    "serve with.";

// Why no item can be reached, from the error's domain: GIO errors and the
// D-Bus errors of a bus that cannot be reached mean that no session bus
// answered; an unknown name, that nothing on the bus is a Secret Service;
// any other D-Bus error and a locked collection, that the service has no
// default keyring it can use. Empty for anything else.
std::string explanation(const SecretLibrary& lib, const GError& err) {
  const char* domain = lib.quarkName(err.domain);
  const std::string_view name = domain != nullptr ? domain : "";
  const bool dbus = name == "g-dbus-error-quark";
  const bool unreachable =
      name == "g-io-error-quark" ||
      (dbus && (err.code == G_DBUS_ERROR_NO_SERVER || err.code == G_DBUS_ERROR_DISCONNECTED ||
                err.code == G_DBUS_ERROR_BAD_ADDRESS || err.code == G_DBUS_ERROR_IO_ERROR ||
                err.code == G_DBUS_ERROR_NO_REPLY || err.code == G_DBUS_ERROR_TIMEOUT));
  if (unreachable) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string why = bus == nullptr || *bus == '\0'
                          ? "DBUS_SESSION_BUS_ADDRESS is not set, so there is no D-Bus session bus"
                          : "the D-Bus session bus named by DBUS_SESSION_BUS_ADDRESS does not "
                            "answer";
    return "No Secret Service is reachable: " + why +
           ". Run quinda in a session that has one with a keyring such as gnome-keyring (a "
           "desktop session, or dbus-run-session with gnome-keyring-daemon started) and run "
           "the command again." +
           std::string(kAgentHosts);
  }
  if (dbus &&
      (err.code == G_DBUS_ERROR_SERVICE_UNKNOWN || err.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return "No Secret Service is reachable: nothing on the D-Bus session bus provides "
           "org.freedesktop.secrets. Install and start a keyring such as gnome-keyring "
           "(gnome-keyring-daemon --unlock --components=secrets, then type its password) and "
           "run the command again." +
           std::string(kAgentHosts);
  }
  if (dbus || (name == "secret-error" && err.code == SECRET_ERROR_IS_LOCKED)) {
    return "The Secret Service has no unlocked default keyring to hold saved logins. Unlock it "
           "(sign in to the desktop session, or run gnome-keyring-daemon --unlock "
           "--components=secrets and type its password) and run the command again.";
  }
  return "";
}

Error layerError(const SecretLibrary& lib, GError* err, const char* what) {
  std::string text = std::string("keyring ") + what + " failed";
  if (err == nullptr) return Error::Msg(std::move(text));
  text += ": ";
  text += err->message;
  std::string why = explanation(lib, *err);
  lib.errorFree(err);
  if (why.empty()) return Error::Msg(std::move(text));
  return Error(std::make_shared<unavailableNode>(std::move(text), std::move(why)));
}

}  // namespace

std::optional<std::string> UnavailableExplanation(const Error& err) {
  const auto* node = err.As<unavailableNode>();
  if (node == nullptr) return std::nullopt;
  return node->Explanation();
}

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
