// Keychain inspection: which of the user's keychains hold items of the
// program's service, found without reading any secret, through the keychain
// tool with a reduced environment, strict time limits and bounded output.
// Every keychain file is opened with the checked access and must still be the
// same file when the inspection ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::uninstall {

inline constexpr std::string_view kKeychainService = "quinda";
inline constexpr std::chrono::seconds kToolRunLimit{3};
inline constexpr std::chrono::seconds kInspectionLimit{20};
inline constexpr std::chrono::seconds kRemovalLimit{300};
inline constexpr size_t kToolOutputCap = 65536;
inline constexpr size_t kMaxKeychains = 64;
inline constexpr size_t kMaxKeychainPath = 4096;
inline constexpr int kNotFoundExit = 44;
inline constexpr std::string_view kNotFoundText =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
    "keychain.";

// One keychain.
struct CredentialStore {
  std::string path;
  std::string state;
  std::string reason;

  friend bool operator==(const CredentialStore&, const CredentialStore&) = default;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("path", &CredentialStore::path),
                        json::Field("state", &CredentialStore::state),
                        json::Field("reason", &CredentialStore::reason));
  }
};

struct CredentialResult {
  std::vector<CredentialStore> stores;
  bool complete = false;
  std::string reason;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("stores", &CredentialResult::stores),
                        json::Field("complete", &CredentialResult::complete),
                        json::Field("reason", &CredentialResult::reason));
  }
};

// The capture of one stream of the tool: at most kToolOutputCap bytes; what
// does not fit is dropped and marks the buffer exceeded, and the write still
// counts as accepted so the tool is never stopped by a failed write.
class metadataBuffer {
 public:
  void Write(std::string_view bytes);
  const std::string& Bytes() const { return bytes_; }
  bool Exceeded() const { return exceeded_; }

 private:
  std::string bytes_;
  bool exceeded_ = false;
};

// One run of the keychain tool.
struct toolRun {
  std::string out;
  std::string err;
  int exit = 0;
  Error error;
};
using securityRunner =
    std::function<toolRun(const Context& ctx, const std::vector<std::string>& args)>;

// The production runner: the keychain tool of this platform, limited to
// kToolRunLimit, each stream captured in a metadataBuffer ("short buffer" when
// one overflowed).
toolRun runSecurity(const Context& ctx, const std::vector<std::string>& args);

// The user's search list and default keychain, links resolved, distinct and
// sorted; at most kMaxKeychains.
Result<std::vector<std::string>> configuredKeychains(const Context& ctx, const securityRunner& run);

// The lookup of the service in one keychain: found, not found, or a failure.
enum class lookupOutcome { found, notFound, failed };
lookupOutcome lookupService(const Context& ctx, const securityRunner& run,
                            const std::string& keychain);

// Whether the inspection found no keychain to look in because the keychain
// tool could not list any: on this platform, no Secret Service could be
// reached (no session bus, as under SSH, cron or CI, or no keyring daemon on
// the bus).
bool KeychainsOutOfReach(const CredentialResult& result);

// This platform's words for a person whose keychains could not be
// inspected: how to make them reachable, and how to remove the program's
// items by hand later. Full sentences.
struct KeychainGuidance {
  std::string_view unreachable;  // no keychain could be listed
  std::string_view unavailable;  // a listed keychain could not be read
  std::string_view refused;      // a cleanup refused: the saved logins' keychains not inspected
  std::string_view setAside;     // a cleanup without the keychains: out of reach, no saved login
  std::string_view removeLater;  // how the program's items go without the program
};
const KeychainGuidance& PlatformKeychainGuidance();

CredentialResult inspectKeychains(const Context& ctx, const securityRunner& run);
CredentialResult InspectKeychains(const Context& ctx);

// Deletes every item of the service from the given stores; any failure is
// errCleanupUnfinished.
Status removeCredentials(const Context& ctx, const std::vector<CredentialStore>& stores,
                         const securityRunner& run, int max_deletions);
Status RemoveCredentials(const Context& ctx, const std::vector<CredentialStore>& stores);

namespace detail {
// The unquoted value of one path line of the tool, or nullopt when the line is
// not a valid quoted absolute path.
std::optional<std::string> keychainPathLine(std::string_view line);
}  // namespace detail

}  // namespace quinda::uninstall
