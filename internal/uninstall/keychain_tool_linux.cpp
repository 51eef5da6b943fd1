// The keychain tool of this platform: the Secret Service. Its collections are
// the keychains, each named by the file the keyring daemon keeps it in
// ($XDG_DATA_HOME/keyrings/<collection>.keyring), and items with the
// attribute service "quinda" are the program's items. The four commands of
// the macOS tool are answered in its own words and exit codes, so the
// inspection and the removal above treat both platforms alike. The in-memory
// "session" collection of the keyring daemon is no keychain: it has no file
// and ends with the daemon.
//
// libsecret and GLib are opened on first use, as in the credential store.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/base/dynamic_library.hpp"
#include "internal/base/secret_service_call.hpp"
#include "internal/uninstall/keychain.hpp"

namespace quinda::uninstall {
namespace {

constexpr std::string_view kSecret = "libsecret-1.so.0";
constexpr std::string_view kGLib = "libglib-2.0.so.0";
constexpr std::string_view kGObject = "libgobject-2.0.so.0";
constexpr std::string_view kGio = "libgio-2.0.so.0";
constexpr std::string_view kCollectionPrefix = "/org/freedesktop/secrets/collection/";

// Function pointers filled at run time instead of linked symbols; decltype takes each signature
// from the libsecret and GLib headers, so the compiler checks calls through the table like direct
// calls.
struct library {
  decltype(&secret_service_get_type) serviceType = nullptr;
  decltype(&secret_service_open_sync) open = nullptr;
  decltype(&secret_service_get_collections) collections = nullptr;
  decltype(&secret_service_read_alias_dbus_path_sync) alias = nullptr;
  decltype(&secret_service_search_for_dbus_paths_sync) search = nullptr;
  decltype(&secret_service_delete_item_dbus_path_sync) remove = nullptr;
  decltype(&secret_attributes_build) attributes = nullptr;
  decltype(&g_dbus_proxy_get_object_path) objectPath = nullptr;
  decltype(&g_cancellable_new) cancellableNew = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_list_free) listFree = nullptr;
  decltype(&g_hash_table_unref) tableUnref = nullptr;
  decltype(&g_strfreev) strfreev = nullptr;
  decltype(&g_free) free = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
};

dynlib::TableLoader<library> serviceLoader;

Result<const library*> load() {
  // The order of this array fixes the handle indexes used below: h[0] is libsecret, h[1] GLib,
  // h[2] GObject and h[3] Gio. A library added anywhere but at the end shifts the handles behind
  // it.
  auto lib = serviceLoader.Load(
      std::array{kSecret, kGLib, kGObject, kGio}, [](const auto& h) -> Result<library> {
        library l;
        // One status is shared by all the binds and checked once after the last, so a new function
        // needs its Bind above that check.
        Status s;
        dynlib::Bind(s, l.serviceType, h[0], kSecret, "secret_service_get_type");
        dynlib::Bind(s, l.open, h[0], kSecret, "secret_service_open_sync");
        dynlib::Bind(s, l.collections, h[0], kSecret, "secret_service_get_collections");
        dynlib::Bind(s, l.alias, h[0], kSecret, "secret_service_read_alias_dbus_path_sync");
        dynlib::Bind(s, l.search, h[0], kSecret, "secret_service_search_for_dbus_paths_sync");
        dynlib::Bind(s, l.remove, h[0], kSecret, "secret_service_delete_item_dbus_path_sync");
        dynlib::Bind(s, l.attributes, h[0], kSecret, "secret_attributes_build");
        dynlib::Bind(s, l.objectPath, h[3], kGio, "g_dbus_proxy_get_object_path");
        dynlib::Bind(s, l.cancellableNew, h[3], kGio, "g_cancellable_new");
        dynlib::Bind(s, l.cancel, h[3], kGio, "g_cancellable_cancel");
        dynlib::Bind(s, l.unref, h[2], kGObject, "g_object_unref");
        dynlib::Bind(s, l.listFree, h[1], kGLib, "g_list_free");
        dynlib::Bind(s, l.tableUnref, h[1], kGLib, "g_hash_table_unref");
        dynlib::Bind(s, l.strfreev, h[1], kGLib, "g_strfreev");
        dynlib::Bind(s, l.free, h[1], kGLib, "g_free");
        dynlib::Bind(s, l.errorFree, h[1], kGLib, "g_error_free");
        if (!s) return Fail(s.error());
        return l;
      });
  if (!lib) return Fail(Error::Wrap("keyring library could not be loaded", lib.error()));
  return lib;
}

// SECRET_SCHEMA_DONT_MATCH_NAME makes a search go by the attributes alone, so an item counts by
// its service attribute even when it was stored under another schema name. The entry with the null
// name ends the attribute list. The object is static because callers keep a pointer to it.
const SecretSchema* serviceSchema() {
  static const SecretSchema s = {
      "io.quinda.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

std::string dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated like an unset one, and HOME must be absolute too. With
  // neither usable the result is empty, and keychainFile then maps no collection to a file.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return "";
}

// The keychain file that stands for a collection object; empty for the
// in-memory session collection and for anything that is no collection.
std::string keychainFile(std::string_view object_path) {
  if (!object_path.starts_with(kCollectionPrefix)) return "";
  std::string_view id = object_path.substr(kCollectionPrefix.size());
  // A slash in the rest means a path below a collection, such as an item. With
  // /home/u/.local/share as the data home, ".../collection/login" becomes
  // /home/u/.local/share/keyrings/login.keyring, while ".../collection/login/7" gives an empty
  // string.
  if (id.empty() || id == "session" || id.find('/') != std::string_view::npos) return "";
  std::string home = dataHome();
  if (home.empty()) return "";
  return home + "/keyrings/" + std::string(id) + ".keyring";
}

std::string quoted(const std::string& path) {
  // Four spaces, then the path in double quotes, with a backslash before each quote or backslash
  // in it: the path /a"b is written as "/a\"b". A reader of the output has to undo this escaping.
  std::string out = "    \"";
  for (char c : path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"\n";
}

// One command against a fresh connection to the service. The session proxy
// of the credential store is not shared, so each run sees the collections as
// they are now.
struct answer {
  std::string out, err;
  // The exit code starts as a failure, so a command has to set 0 itself, and an answer that was
  // never filled in does not read as success.
  int exit = 1;
};

// The commands this tool answers, over one open connection; err holds the
// last call's error until an answer takes it.
struct securityRequest {
  const library& lib;
  GCancellable* cancel;
  SecretService* service = nullptr;
  GError* err = nullptr;
  answer a;

  // Takes over e and frees it once its message is copied, so a caller must not use the error
  // afterwards. A null e leaves the plain text, for example "security: unsupported arguments" and
  // a line break.
  answer fail(GError* e, const char* what) {
    a.err = std::string("security: ") + what;
    if (e != nullptr) {
      a.err += std::string(": ") + e->message;
      lib.errorFree(e);
    }
    a.err += "\n";
    a.exit = 1;
    return a;
  }

  // Maps a keychain file back to its collection by computing the file of each loaded collection
  // and comparing. The result is the D-Bus object path, or empty when none matches.
  std::string collectionFor(const std::string& keychain) const {
    GList* list = lib.collections(service);
    std::string found;
    for (GList* l = list; l != nullptr; l = l->next) {
      const char* path = lib.objectPath(static_cast<GDBusProxy*>(l->data));
      if (path != nullptr && keychainFile(path) == keychain) found = path;
    }
    // g_list_free releases just the list nodes, so the reference held on each collection has to be
    // dropped first. The path found was copied into a string above, because the proxy owns the
    // original.
    for (GList* l = list; l != nullptr; l = l->next) lib.unref(l->data);
    lib.listFree(list);
    return found;
  }

  // Fills out with the object paths of the program's items in one collection. On failure it
  // returns false and leaves the cause in err for the caller to hand to fail.
  bool items(const std::string& collection, std::vector<std::string>& out) {
    // The trailing nullptr ends the variadic name and value pairs. The temporary std::string
    // supplies the terminated C string and lives until the call returns.
    GHashTable* attrs =
        lib.attributes(serviceSchema(), "service", std::string(kKeychainService).c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    // The search covers the whole service and sorts its matches into unlocked and locked ones.
    // Both lists are read below, so an item in a locked collection is found as well.
    gboolean ok = lib.search(service, serviceSchema(), attrs, cancel, &unlocked, &locked, &err);
    // The search is synchronous, so the table can go as soon as it returns; doing it before the
    // check releases it on both outcomes.
    lib.tableUnref(attrs);
    if (!ok) return false;
    for (gchar** list : {unlocked, locked}) {
      for (gchar** p = list; p != nullptr && *p != nullptr; ++p) {
        std::string item = *p;
        // The added slash keeps collections with a common beginning apart: ".../login/3" belongs
        // to ".../login", but ".../login2/3" does not.
        if (item.starts_with(collection + "/")) out.push_back(item);
      }
      lib.strfreev(list);
    }
    // A fixed order makes the item that genericPassword deletes first independent of the order of
    // the service's reply. It is text order, so ".../10" comes before ".../9".
    std::sort(out.begin(), out.end());
    return true;
  }

  answer listKeychains() {
    GList* list = lib.collections(service);
    // An empty list is a failure, whereas a list whose collections all map to no file gives exit 0
    // with empty output.
    if (list == nullptr) return fail(nullptr, "no collections are loaded");
    for (GList* l = list; l != nullptr; l = l->next) {
      const char* path = lib.objectPath(static_cast<GDBusProxy*>(l->data));
      std::string file = path != nullptr ? keychainFile(path) : "";
      if (!file.empty()) a.out += quoted(file);
      lib.unref(l->data);
    }
    lib.listFree(list);
    a.exit = 0;
    return a;
  }

  answer defaultKeychain() {
    gchar* path = lib.alias(service, "default", cancel, &err);
    // The error is tested rather than the path, because a null path without an error means that no
    // default collection is set. That case ends with exit 0 and no output.
    if (err != nullptr) return fail(err, "the default keychain could not be read");
    std::string file = path != nullptr ? keychainFile(path) : "";
    lib.free(path);
    if (!file.empty()) a.out = quoted(file);
    a.exit = 0;
    return a;
  }

  // find-generic-password or delete-generic-password of the product's item
  // in the keychain file named.
  answer genericPassword(const std::string& cmd, const std::string& keychain) {
    std::string collection = collectionFor(keychain);
    // An unknown keychain is reported through fail with exit 1, while a known keychain without an
    // item gives kNotFoundText and kNotFoundExit below. Callers can tell the two apart by the
    // text.
    if (collection.empty()) return fail(nullptr, "the keychain could not be found");
    std::vector<std::string> found;
    if (!items(collection, found)) return fail(err, "the keychain could not be searched");
    if (found.empty()) {
      a.err = std::string(kNotFoundText) + "\n";
      a.exit = kNotFoundExit;
      return a;
    }
    if (cmd == "find-generic-password") {
      // The search returned object paths alone, so this answer is built without ever asking the
      // service for a secret.
      a.out = "keychain: \"" + keychain + "\"\nclass: \"genp\"\n";
      a.exit = 0;
      return a;
    }
    // Removes one item per call, the first in sorted order. With two matching items in a keychain,
    // the command has to run twice before it answers kNotFoundExit.
    if (!lib.remove(service, found.front().c_str(), cancel, &err)) {
      return fail(err, "the item could not be deleted");
    }
    a.exit = 0;
    return a;
  }
};

answer runCommand(const library& lib, GCancellable* cancel, const std::vector<std::string>& args) {
  securityRequest r{lib, cancel};
  // SECRET_SERVICE_LOAD_COLLECTIONS is needed because secret_service_get_collections returns what
  // is already loaded and fetches nothing itself.
  r.service = lib.open(lib.serviceType(), nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, cancel, &r.err);
  if (r.service == nullptr) return r.fail(r.err, "the Secret Service is unavailable");
  // Drops the connection on each return below. It is created after the null check, so it always
  // holds a real object.
  struct release {
    const library& lib;
    SecretService* s;
    ~release() { lib.unref(s); }
  } hold{lib, r.service};

  // The conditional yields a temporary string in both cases, and binding it to a const reference
  // keeps it alive to the end of the function. Without arguments cmd is empty and the call ends as
  // unsupported.
  const std::string& cmd = args.empty() ? std::string() : args[0];
  // The whole vector is compared, so an extra, reordered or left-out argument falls through to the
  // failure at the end.
  if (args == std::vector<std::string>{"list-keychains", "-d", "user"}) return r.listKeychains();
  if (args == std::vector<std::string>{"default-keychain", "-d", "user"}) {
    return r.defaultKeychain();
  }
  // The size is tested first, so the indexes up to args[3], the keychain file, exist when they are
  // read.
  if (args.size() == 4 && (cmd == "find-generic-password" || cmd == "delete-generic-password") &&
      args[1] == "-s" && args[2] == kKeychainService) {
    return r.genericPassword(cmd, args[3]);
  }
  return r.fail(nullptr, "unsupported arguments");
}

}  // namespace

// Separates two kinds of failure: r.error says that the run itself did not work out (loading, a
// stopped or timed out call, too much output), while a nonzero exit with text in r.err is an
// answer of the tool.
toolRun runSecurity(const Context& parent, const std::vector<std::string>& args) {
  toolRun r;
  auto lib = load();
  if (!lib) {
    r.error = lib.error();
    return r;
  }
  const library& l = **lib;
  GCancellable* cancel = l.cancellableNew();
  answer a;
  {
    // The one bounded call into the Secret Service, as the credential store
    // makes it: the caller's context or kToolRunLimit ends it.
    SecretServiceCall call(parent, kToolRunLimit, [&l, cancel] { l.cancel(cancel); });
    // If the call is skipped, the answer keeps its defaults: no text and exit 1.
    if (!call.Skipped()) a = runCommand(l, cancel, args);
    // An error from Stopped takes precedence over the time limit; DeadlineExceeded is used when
    // there is none.
    if (Error e = call.Stopped()) {
      r.error = e;
    } else if (call.TimedOut()) {
      r.error = DeadlineExceeded();
    }
  }
  // Released after the block, since the callback given to the call uses this object and must not
  // outlive it.
  l.unref(cancel);
  metadataBuffer out, err;
  out.Write(a.out);
  err.Write(a.err);
  r.out = out.Bytes();
  r.err = err.Bytes();
  r.exit = a.exit;
  // Overflow of either buffer is reported last and replaces an error set above, so cut output is
  // not returned as a complete answer.
  if (out.Exceeded() || err.Exceeded()) r.error = Error::Msg("short buffer");
  return r;
}

// The texts fill the fields of KeychainGuidance by position, so their order must follow its
// declaration. The object is built on the first call and stays valid for the rest of the program.
const KeychainGuidance& PlatformKeychainGuidance() {
  static const KeychainGuidance guidance{
      "No Secret Service could be reached: this session has no D-Bus session bus (as under SSH, "
      "cron or CI), or no keyring daemon runs on it. Log in to a desktop session, or start one "
      "in this terminal (for example dbus-run-session -- bash, then gnome-keyring-daemon "
      "--unlock --components=secrets), then rerun quinda uninstall --dry-run.",
      "A keyring may be locked or unavailable. Unlock it yourself (for example in Passwords and "
      "Keys, or with gnome-keyring-daemon --unlock), then rerun quinda uninstall --dry-run.",
      "The keyrings that hold your saved logins' credentials could not be inspected through the "
      "Secret Service. Make sure a Secret Service runs with its keyring unlocked (log in to a "
      "desktop session, or start one in this terminal: dbus-run-session -- bash, then "
      "gnome-keyring-daemon --unlock --components=secrets), then rerun quinda uninstall "
      "--dry-run.",
      "No Secret Service could be reached and no login is saved, so the keyring was not "
      "checked: no saved login's credential can be in it, but items you stored there yourself "
      "(pipeline secrets) stay.",
      "Once a Secret Service runs, secret-tool clear service quinda removes every Quinda item "
      "from the keyring.",
  };
  return guidance;
}

}  // namespace quinda::uninstall
