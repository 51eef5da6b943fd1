/*
 * Keeps keyring-encoded values in a map and makes chosen operations fail on request. Get, Set and
 * Delete take the lock, pass through faultFor, which logs the call and picks a fault, and then act
 * on it. The fixture methods work on the same map under the same lock but skip faultFor.
 */
#include "internal/auth/memory_vault.hpp"

namespace quinda::auth {

const Error& MemoryVault::ErrInjected() {
  static const Error e = Error::Msg("injected vault failure");
  return e;
}

// The caller must hold mu_. Calls are logged before a fault is chosen, so failed ones count too.
std::optional<MemoryVault::Fault> MemoryVault::faultFor(const Call& call) {
  calls_.push_back(call);
  // After FailNth(2) the next call takes the countdown to 1 and the one after to 0, which fires
  // once; at 0 it stays off.
  if (countdown_ > 0 && --countdown_ == 0) return countdownFault_;
  // The predicate runs with mu_ held, so it must not call back into this vault.
  if (pred_ && pred_(call)) return predFault_;
  return std::nullopt;
}

Status MemoryVault::Delete(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> g(mu_);
  auto fault = faultFor({Op::Delete, std::string(service), std::string(account)});
  if (fault == Fault::Fail) return Fail(ErrInjected());
  auto it = stored_.find({std::string(service), std::string(account)});
  // With FailAfterWrite a missing item reports the injected error, not "not found".
  if (it == stored_.end()) return Fail(fault ? ErrInjected() : ErrKeyringNotFound());
  stored_.erase(it);
  if (fault) return Fail(ErrInjected());
  return {};
}

Result<std::string> MemoryVault::Get(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> g(mu_);
  // A read has nothing to write, so either kind of fault simply fails it.
  if (faultFor({Op::Get, std::string(service), std::string(account)})) {
    return Fail(ErrInjected());
  }
  auto it = stored_.find({std::string(service), std::string(account)});
  if (it == stored_.end()) return Fail(ErrKeyringNotFound());
  return DecodeKeyringValue(it->second);
}

bool MemoryVault::IsNotFound(const Error& err) const {
  // Compares the error's node, not its message.
  return err && err.Node() == ErrKeyringNotFound().Node();
}

Status MemoryVault::Set(std::string_view service, std::string_view account,
                        std::string_view value) {
  std::lock_guard<std::mutex> g(mu_);
  auto fault = faultFor({Op::Set, std::string(service), std::string(account)});
  if (fault == Fault::Fail) return Fail(ErrInjected());
  std::string encoded = EncodeKeyringValue(value);
  // The limit applies to the encoded value and is checked before the map changes, so a refused Set
  // keeps the old value.
  if (KeyringStoreCommandLength(service, account, encoded) > kKeyringCommandLimit) {
    return Fail(ErrKeyringTooLarge());
  }
  stored_[{std::string(service), std::string(account)}] = std::move(encoded);
  if (fault) return Fail(ErrInjected());
  return {};
}

void MemoryVault::FailNth(int n, Fault fault) {
  std::lock_guard<std::mutex> g(mu_);
  countdown_ = n;
  countdownFault_ = fault;
}

void MemoryVault::FailWhen(std::function<bool(const Call&)> pred, Fault fault) {
  std::lock_guard<std::mutex> g(mu_);
  pred_ = std::move(pred);
  predFault_ = fault;
}

void MemoryVault::ClearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  // The call log is kept; only the faults are reset.
  countdown_ = 0;
  pred_ = nullptr;
}

std::map<std::pair<std::string, std::string>, std::string> MemoryVault::Items() const {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [k, v] : stored_) {
    auto d = DecodeKeyringValue(v);
    // A value that does not decode is returned in its stored form.
    out[k] = d ? *d : v;
  }
  return out;
}

std::optional<std::string> MemoryVault::Peek(std::string_view account,
                                             std::string_view service) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stored_.find({std::string(service), std::string(account)});
  if (it == stored_.end()) return std::nullopt;
  auto d = DecodeKeyringValue(it->second);
  if (!d) return it->second;
  return *d;
}

void MemoryVault::Put(std::string_view account, std::string_view value, std::string_view service) {
  std::lock_guard<std::mutex> g(mu_);
  // No size check here, so a fixture can hold an item that Set would refuse.
  stored_[{std::string(service), std::string(account)}] = EncodeKeyringValue(value);
}

std::vector<MemoryVault::Call> MemoryVault::Calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

int MemoryVault::OperationCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(calls_.size());
}

}  // namespace quinda::auth
