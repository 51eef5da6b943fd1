// The uninstall inventory: a read-only look at everything an uninstallation
// would touch for the current user (the configuration and cache folders, the
// configuration document, agent connection files, keychain stores and the
// machine-wide installation). It never fails as a whole: every problem is a
// state on the item concerned and a blocker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/uninstall/checked_access.hpp"
#include "internal/uninstall/keychain.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::uninstall {

inline constexpr std::string_view kPreviewSchema = "quinda.uninstall-preview.v1";
inline constexpr std::string_view kAgentPreviewSchema = "quinda.uninstall-agent-preview.v1";
inline constexpr size_t kDirBatch = 64;
inline constexpr size_t kMaxRootEntries = 4096;
inline constexpr int kMaxDepth = 32;
inline constexpr int64_t kMaxRootBytes = int64_t{1} << 40;
inline constexpr size_t kMaxConnections = 128;
inline constexpr int64_t kMaxConfigBytes = 1048576;
inline constexpr int64_t kMaxConnectionBytes = 65536;
inline constexpr std::chrono::seconds kInstallInspectionLimit{3};

// The seven kinds of data that lie outside every inventory and that no
// removal touches, in their fixed order.
const std::vector<std::string>& externalItems();

struct Root {
  std::string path;
  std::string state;
  int64_t files = 0;
  int64_t bytes = 0;
  bool complete = false;
  // What the usage lease would refuse on the way to the folder, in it, its
  // lock file or its journal, when the walk did not get through (never
  // written; the command words it into detail).
  std::optional<usage::PathFinding> finding;
  std::string detail;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("path", &Root::path), json::Field("state", &Root::state),
                        json::Field("files", &Root::files), json::Field("bytes", &Root::bytes),
                        json::Field("complete", &Root::complete),
                        json::Field("detail", &Root::detail, json::kOmitEmpty));
  }
};

struct Installation {
  std::string state = "unknown";
  std::string reason = "uninspected";

  static constexpr auto json_fields() {
    return json::Fields(json::Field("state", &Installation::state),
                        json::Field("reason", &Installation::reason));
  }
};

struct AgentPreview {
  std::string schema_version{kAgentPreviewSchema};
  std::string scope = "current_user_and_shared_installation";
  std::map<std::string, std::string> categories;
  std::vector<std::string> blockers;
  bool complete = false;
  bool truncated = false;
  std::vector<std::string> external_items;
  std::string next_action = "quinda uninstall --dry-run";

  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &AgentPreview::schema_version),
                        json::Field("scope", &AgentPreview::scope),
                        json::Field("categories", &AgentPreview::categories),
                        json::Field("blockers", &AgentPreview::blockers),
                        json::Field("complete", &AgentPreview::complete),
                        json::Field("truncated", &AgentPreview::truncated),
                        json::Field("external_items", &AgentPreview::external_items),
                        json::Field("next_action", &AgentPreview::next_action));
  }
};

struct Inventory {
  std::string schema_version{kPreviewSchema};
  std::vector<Root> roots;
  File config;
  std::optional<int64_t> profile_count;
  std::vector<File> connections;
  CredentialResult credentials{{}, false, "uninspected"};
  Installation installation;
  std::vector<std::string> blockers;
  bool complete = true;
  bool truncated = false;
  std::vector<std::string> external_items = externalItems();
  std::string next_action = "quinda uninstall --dry-run";

  // Marks the record incomplete and adds the blocker once.
  void block(const std::string& blocker);
  // The agents' view: categories and blockers, no paths, counts or keychains.
  AgentPreview Agent() const;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &Inventory::schema_version),
                        json::Field("roots", &Inventory::roots),
                        json::Field("config", &Inventory::config),
                        json::Field("profile_count", &Inventory::profile_count),
                        json::Field("connections", &Inventory::connections),
                        json::Field("credentials", &Inventory::credentials),
                        json::Field("installation", &Inventory::installation),
                        json::Field("blockers", &Inventory::blockers),
                        json::Field("complete", &Inventory::complete),
                        json::Field("truncated", &Inventory::truncated),
                        json::Field("external_items", &Inventory::external_items),
                        json::Field("next_action", &Inventory::next_action));
  }
};

struct Request {
  bool Agent = false;
  std::vector<std::string> ConnectionFiles;
};

struct Options {
  std::string ConfigRoot;  // empty: the user's configuration folder
  std::string CacheRoot;   // empty: the user's cache folder
  std::function<Status(std::string_view bytes)> ConnectionValidate;
  std::function<CredentialResult(const Context&)> CredentialInspector;
  std::function<Installation(const Context&)> InstallInspector;
};

// One scanned root and the connection candidates in its mcp folder.
struct rootScan {
  Root root;
  std::vector<std::string> connections;
};
rootScan scanRoot(const Context& ctx, const std::string& path, bool config_root);

// The official installation, inspected within kInstallInspectionLimit.
Installation InspectInstallation(const Context& ctx);

// The default roots: "quinda" in the user's configuration and cache folders,
// or empty when they cannot be determined.
std::string defaultConfigRoot();
std::string defaultCacheRoot();

}  // namespace quinda::uninstall
