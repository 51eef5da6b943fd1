/*
 * Keeps vault values in the platform keyring as marked base64 text and restores them on reading.
 * Set encodes, measures the resulting command and only then stores; Get finds and decodes; Delete
 * goes straight to the keyring layer. That layer's errors are passed on as they are, which lets
 * IsNotFound recognise a missing item.
 */
#include "internal/auth/keyring_layer.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/base64.hpp"

namespace quinda::auth {
namespace {

// Single-quoted shell word, as the interactive keychain tool reads it.
std::size_t quotedLength(std::string_view s) {
  // The 2 is the enclosing pair of quotes. An inner quote has to be written as '\'' and takes four
  // characters, so a'b counts 2 + 1 + 4 + 1 = 8.
  std::size_t n = 2;
  for (char c : s) n += (c == '\'') ? 4 : 1;
  return n;
}

}  // namespace

const Error& ErrKeyringNotFound() {
  static const Error e = Error::Msg("The specified item could not be found in the keychain.");
  return e;
}

const Error& ErrKeyringTooLarge() {
  static const Error e = Error::Msg("keychain item is too large to store");
  return e;
}

std::string EncodeKeyringValue(std::string_view value) {
  return std::string(kKeyringMarker) + base64::StdEncode(value);
}

Result<std::string> DecodeKeyringValue(std::string_view stored) {
  // Marked text gives back the exact bytes that were encoded. Unmarked text is taken as a plain
  // value and loses its surrounding whitespace.
  if (stored.starts_with(kKeyringMarker)) {
    auto decoded = base64::StdDecode(stored.substr(kKeyringMarker.size()));
    if (!decoded) return Fail("keychain item value could not be decoded");
    return *decoded;
  }
  return std::string(ascii::TrimSpace(stored));
}

std::size_t KeyringStoreCommandLength(std::string_view service, std::string_view account,
                                      std::string_view encoded) {
  // add-generic-password -U -s <service> -a <account> -w <value>\n
  return std::string_view("add-generic-password -U -s  -a  -w \n").size() + quotedLength(service) +
         quotedLength(account) + quotedLength(encoded);
}

Status KeyringVault::Delete(std::string_view service, std::string_view account) {
  return keyring::Remove(service, account);
}

Result<std::string> KeyringVault::Get(std::string_view service, std::string_view account) {
  auto stored = keyring::Find(service, account);
  if (!stored) return Fail(stored.error());
  return DecodeKeyringValue(*stored);
}

bool KeyringVault::IsNotFound(const Error& err) const {
  // Compares the identity of the error node, not its text: another Error with the same message, or
  // one that wraps this one, does not match.
  return err && err.Node() == ErrKeyringNotFound().Node();
}

Status KeyringVault::Set(std::string_view service, std::string_view account,
                         std::string_view value) {
  std::string encoded = EncodeKeyringValue(value);
  // Measured on the encoded value, which base64 makes about a third longer. A length equal to the
  // limit still passes.
  if (KeyringStoreCommandLength(service, account, encoded) > kKeyringCommandLimit) {
    return Fail(ErrKeyringTooLarge());
  }
  return keyring::Store(service, account, encoded);
}

}  // namespace quinda::auth
