// The Secret Service (libsecret) as the user's keyring. Items carry the
// attributes "service" and "account" and live in the default collection.
// libsecret and GLib are opened on the first keyring call: they bring a dozen
// libraries that commands which never touch the keyring should not map.
#include <libsecret/secret.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/auth/keyring_layer.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/dynamic_library.hpp"
#include "internal/base/root_context.hpp"
#include "internal/base/secret_service_call.hpp"

namespace quinda::auth::keyring {
namespace {

constexpr std::string_view kSecret = "libsecret-1.so.0";
constexpr std::string_view kGLib = "libglib-2.0.so.0";
constexpr std::string_view kGio = "libgio-2.0.so.0";
constexpr std::string_view kGObject = "libgobject-2.0.so.0";

struct SecretLibrary {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
  decltype(&g_quark_to_string) quarkName = nullptr;
  decltype(&g_cancellable_new) cancellableNew = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  // The lock state of the default collection, asked when a read finds nothing.
  decltype(&secret_service_get_sync) service = nullptr;
  decltype(&secret_collection_for_alias_sync) collectionForAlias = nullptr;
  decltype(&secret_collection_get_locked) collectionLocked = nullptr;
  decltype(&g_object_unref) unref = nullptr;
};

Result<SecretLibrary> load(void* secret, void* glib, void* gio, void* gobject) {
  SecretLibrary l;
  Status status;
  dynlib::Bind(status, l.lookup, secret, kSecret, "secret_password_lookup_sync");
  dynlib::Bind(status, l.store, secret, kSecret, "secret_password_store_sync");
  dynlib::Bind(status, l.clear, secret, kSecret, "secret_password_clear_sync");
  dynlib::Bind(status, l.free, secret, kSecret, "secret_password_free");
  dynlib::Bind(status, l.errorFree, glib, kGLib, "g_error_free");
  dynlib::Bind(status, l.quarkName, glib, kGLib, "g_quark_to_string");
  dynlib::Bind(status, l.cancellableNew, gio, kGio, "g_cancellable_new");
  dynlib::Bind(status, l.cancel, gio, kGio, "g_cancellable_cancel");
  dynlib::Bind(status, l.unref, gobject, kGObject, "g_object_unref");
  dynlib::Bind(status, l.service, secret, kSecret, "secret_service_get_sync");
  dynlib::Bind(status, l.collectionForAlias, secret, kSecret, "secret_collection_for_alias_sync");
  dynlib::Bind(status, l.collectionLocked, secret, kSecret, "secret_collection_get_locked");
  if (!status) return Fail(status.error());
  return l;
}

dynlib::TableLoader<SecretLibrary> secretLoader;

// The library, or why it cannot be used; never "not found", so that callers
// report the keychain as unavailable rather than the item as missing.
Result<const SecretLibrary*> library() {
  auto lib = secretLoader.Load(std::array{kSecret, kGLib, kGio, kGObject},
                               [](const auto& h) { return load(h[0], h[1], h[2], h[3]); });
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

// A step that unlocks the keyring from a terminal, whether or not a desktop
// session is there: the daemon the bus started on demand stays locked, so a
// new one takes its place on the bus, unlocked with the password read
// without echo (the daemon takes every byte of its input, a line feed too).
constexpr std::string_view kUnlockStep =
    "read -rs -p 'Keyring password: ' pw && printf '%s' \"$pw\" | gnome-keyring-daemon "
    "--replace --unlock --components=secrets >/dev/null; unset pw";

constexpr std::string_view kAgentHosts =
    " An agent host must pass DBUS_SESSION_BUS_ADDRESS in the environment it starts quinda mcp "
    "serve with.";

std::string lockedExplanation() {
  return "The Secret Service's default keyring is locked, so saved logins cannot be read from or "
         "saved to it. Unlock it (sign in to the desktop session, or from a terminal run " +
         std::string(kUnlockStep) + ") and run the command again.";
}

// A service with no default keyring: the step that unlocks one makes it when
// there is none, with the password typed as its own.
std::string missingExplanation() {
  return "The Secret Service has no default keyring, so saved logins cannot be saved to it or "
         "read from it. Make one (sign in to the desktop session, or from a terminal run " +
         std::string(kUnlockStep) +
         ") and run the command again; the password typed there becomes the new keyring's "
         "password.";
}

// Why no item can be reached, from the error's domain: GIO errors of the
// connection and the D-Bus errors of a bus that cannot be reached mean that
// no session bus answered; an unknown name, that nothing on the bus is a
// Secret Service; an error the service itself answered with (a D-Bus error
// GIO has no domain for, or any other D-Bus error), that the service has no
// default keyring it can use, and a locked collection says so. Empty for
// anything else (a cancelled call among it).
std::string explanation(const SecretLibrary& lib, const GError& err) {
  const char* domain = lib.quarkName(err.domain);
  const std::string_view name = domain != nullptr ? domain : "";
  const bool io = name == "g-io-error-quark";
  const bool dbus = name == "g-dbus-error-quark" || (io && err.code == G_IO_ERROR_DBUS_ERROR);
  if (io && err.code == G_IO_ERROR_CANCELLED) return "";
  const bool unreachable =
      (io && !dbus) ||
      (dbus && name == "g-dbus-error-quark" &&
       (err.code == G_DBUS_ERROR_NO_SERVER || err.code == G_DBUS_ERROR_DISCONNECTED ||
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
  if (dbus && name == "g-dbus-error-quark" &&
      (err.code == G_DBUS_ERROR_SERVICE_UNKNOWN || err.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return "No Secret Service is reachable: nothing on the D-Bus session bus provides "
           "org.freedesktop.secrets. Install and start a keyring such as gnome-keyring (from "
           "a terminal: " +
           std::string(kUnlockStep) + ") and run the command again." + std::string(kAgentHosts);
  }
  if (name == "secret-error" && err.code == SECRET_ERROR_IS_LOCKED) return lockedExplanation();
  if (dbus) {
    return "The Secret Service answered with an error (" + std::string(err.message) +
           "), so it has no default keyring it can use for saved logins. Unlock or create its "
           "default keyring (sign in to the desktop session, or from a terminal run " +
           std::string(kUnlockStep) + ") and run the command again.";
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

// Every call goes through the one bounded call into the Secret Service
// (base/secret_service_call.hpp): a call the interrupt or kKeyringWait ends
// is ended through its cancellable.
constexpr auto kKeyringWait = std::chrono::seconds(60);

class boundedCall {
 public:
  explicit boundedCall(const SecretLibrary& lib)
      : lib_(lib),
        cancellable_(lib.cancellableNew()),
        call_(RootContext(), kKeyringWait, [this] { lib_.cancel(cancellable_); }) {}
  boundedCall(const boundedCall&) = delete;
  boundedCall& operator=(const boundedCall&) = delete;
  ~boundedCall() {
    (void)call_.Stopped();
    lib_.unref(cancellable_);
  }
  GCancellable* Cancellable() const { return cancellable_; }
  // Whether the call is not to be made (SecretServiceCall::Skipped); Ended
  // then tells why.
  bool Skipped() const { return call_.Skipped(); }
  // After the call: why it was ended, if it was, for a call that failed; its
  // own error then is GIO's cancellation, which says nothing of why.
  Error Ended(const char* what) {
    if (Error e = call_.Stopped()) return Error::Wrap(std::string("keyring ") + what, e);
    if (!call_.TimedOut()) return Error();
    return Error(std::make_shared<unavailableNode>(
        std::string("keyring ") + what + " failed: no answer within 60 seconds",
        "The Secret Service did not answer within 60 seconds: it may be stopped, or waiting "
        "for a prompt that no one can see. Check that the keyring daemon runs and is unlocked, "
        "and run the command again."));
  }

 private:
  const SecretLibrary& lib_;
  GCancellable* cancellable_;
  SecretServiceCall call_;
};

// What the service's default collection is, asked when a call finds no item:
// a locked collection hides its items from a read, which then finds nothing
// and no error, and a service without one (a keyring daemon that never had a
// password, over SSH or in a container) has nowhere to save an item. A probe
// that fails itself tells nothing. The probe is bounded as every call is.
enum class defaultCollection { kUsable, kLocked, kMissing };

defaultCollection defaultCollectionState(const SecretLibrary& lib) {
  boundedCall call(lib);
  if (call.Skipped()) return defaultCollection::kUsable;
  GError* err = nullptr;
  SecretService* service = lib.service(SECRET_SERVICE_NONE, call.Cancellable(), &err);
  if (err != nullptr) lib.errorFree(err);
  if (service == nullptr) return defaultCollection::kUsable;
  err = nullptr;
  SecretCollection* collection = lib.collectionForAlias(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.Cancellable(), &err);
  // No collection and no error: the service answered that it has no default.
  const bool missing = collection == nullptr && err == nullptr;
  if (err != nullptr) lib.errorFree(err);
  const bool locked = collection != nullptr && lib.collectionLocked(collection) != FALSE;
  if (collection != nullptr) lib.unref(collection);
  lib.unref(service);
  if (missing) return defaultCollection::kMissing;
  return locked ? defaultCollection::kLocked : defaultCollection::kUsable;
}

// What a call that found no item reports: the item is missing, unless the
// default collection is locked and hides it, or, for a read, the service has
// no default collection, so the item could not be saved either.
Error nothingFound(const SecretLibrary& lib, const char* what, bool read) {
  switch (defaultCollectionState(lib)) {
    case defaultCollection::kLocked:
      return Error(std::make_shared<unavailableNode>(
          std::string("keyring ") + what + " failed: the default collection is locked",
          lockedExplanation()));
    case defaultCollection::kMissing:
      if (!read) break;
      return Error(std::make_shared<unavailableNode>(
          std::string("keyring ") + what + " failed: there is no default collection",
          missingExplanation()));
    case defaultCollection::kUsable:
      break;
  }
  return ErrKeyringNotFound();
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
  boundedCall call(**lib);
  if (call.Skipped()) return Fail(call.Ended("lookup"));
  gchar* value = (*lib)->lookup(schema(), call.Cancellable(), &err, "service", s.c_str(), "account",
                                a.c_str(), nullptr);
  if (Error ended = call.Ended("lookup"); ended && err != nullptr) {
    (*lib)->errorFree(err);
    if (value != nullptr) (*lib)->free(value);
    return Fail(ended);
  }
  if (err != nullptr) return Fail(layerError(**lib, err, "lookup"));
  if (value == nullptr) return Fail(nothingFound(**lib, "lookup", true));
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
  boundedCall call(**lib);
  if (call.Skipped()) return Fail(call.Ended("store"));
  gboolean ok =
      (*lib)->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                    call.Cancellable(), &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (Error ended = call.Ended("store"); ended && (err != nullptr || !ok)) {
    if (err != nullptr) (*lib)->errorFree(err);
    return Fail(ended);
  }
  if (err != nullptr || !ok) return Fail(layerError(**lib, err, "store"));
  return {};
}

Status Remove(std::string_view service, std::string_view account) {
  auto lib = library();
  if (!lib) return Fail(lib.error());
  std::string s(service), a(account);
  GError* err = nullptr;
  boundedCall call(**lib);
  if (call.Skipped()) return Fail(call.Ended("delete"));
  gboolean removed = (*lib)->clear(schema(), call.Cancellable(), &err, "service", s.c_str(),
                                   "account", a.c_str(), nullptr);
  if (Error ended = call.Ended("delete"); ended && err != nullptr) {
    (*lib)->errorFree(err);
    return Fail(ended);
  }
  if (err != nullptr) return Fail(layerError(**lib, err, "delete"));
  if (!removed) return Fail(nothingFound(**lib, "delete", false));
  return {};
}

}  // namespace quinda::auth::keyring
