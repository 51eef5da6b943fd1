// The secret store every credential item goes through.
//
// Items are addressed by service and account; every item of this program uses
// the service "quinda". Implementations forward each call once: no retry, no
// cache, no rewriting of keys, values or errors.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::auth {

inline constexpr std::string_view kVaultService = "quinda";

class Vault {
 public:
  virtual ~Vault() = default;
  // Removes the item; a missing item gives the not-found error.
  virtual Status Delete(std::string_view service, std::string_view account) = 0;
  // The value exactly as the last Set stored it; a missing item gives the not-found error.
  virtual Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  // True only for the not-found error itself, never for an error that wraps it.
  virtual bool IsNotFound(const Error& err) const = 0;
  // Create-or-update; a value too large for the store is refused and nothing changes.
  virtual Status Set(std::string_view service, std::string_view account,
                     std::string_view value) = 0;
};

// The production vault: the user's keyring (the Secret Service on Linux).
// Stateless; create it where needed. Values are kept behind a fixed marker as
// padded standard base64, so multi-line and non-ASCII values survive intact;
// items written by other tools are read with surrounding white space removed.
class KeyringVault final : public Vault {
 public:
  Status Delete(std::string_view service, std::string_view account) override;
  Result<std::string> Get(std::string_view service, std::string_view account) override;
  bool IsNotFound(const Error& err) const override;
  Status Set(std::string_view service, std::string_view account, std::string_view value) override;
};

// The keyring's one not-found error value.
const Error& ErrKeyringNotFound();
// The keyring's refusal of a value whose store command would exceed 4096 bytes.
const Error& ErrKeyringTooLarge();

// Marker and encoding shared by every backend that stores like the keyring.
inline constexpr std::string_view kKeyringMarker = "quinda-keychain-v1";
inline constexpr std::size_t kKeyringCommandLimit = 4096;
std::string EncodeKeyringValue(std::string_view value);
// Decodes a stored text: marker + base64 gives the bytes; anything else is
// returned trimmed. A marker with undecodable base64 is an error.
Result<std::string> DecodeKeyringValue(std::string_view stored);
// Length of the store command that would carry this item to the keychain tool;
// the limit applies to it.
std::size_t KeyringStoreCommandLength(std::string_view service, std::string_view account,
                                      std::string_view encoded);

}  // namespace quinda::auth
