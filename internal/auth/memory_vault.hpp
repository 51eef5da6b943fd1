// An in-memory vault that stores exactly like the keyring (same marker, same
// size limit), with fault injection for crash and failure tests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/vault.hpp"

namespace quinda::auth {

class MemoryVault final : public Vault {
 public:
  enum class Op { Get, Set, Delete };

  // What a fault does to the operation it hits.
  enum class Fault {
    Fail,            // the operation fails and changes nothing
    FailAfterWrite,  // Set/Delete takes effect but reports failure
  };

  struct Call {
    Op op;
    std::string service, account;
  };

  Status Delete(std::string_view service, std::string_view account) override;
  Result<std::string> Get(std::string_view service, std::string_view account) override;
  bool IsNotFound(const Error& err) const override;
  Status Set(std::string_view service, std::string_view account, std::string_view value) override;

  // Fails the n-th operation from now (1 = the next one), counting every call.
  void FailNth(int n, Fault fault = Fault::Fail);
  // Fails every operation matching the predicate until cleared.
  void FailWhen(std::function<bool(const Call&)> pred, Fault fault = Fault::Fail);
  void ClearFaults();

  // Direct access for fixtures and assertions, bypassing faults and the log.
  std::map<std::pair<std::string, std::string>, std::string> Items() const;
  std::optional<std::string> Peek(std::string_view account,
                                  std::string_view service = kVaultService) const;
  void Put(std::string_view account, std::string_view value,
           std::string_view service = kVaultService);
  std::vector<Call> Calls() const;
  int OperationCount() const;

  // The error injected faults return.
  static const Error& ErrInjected();

 private:
  std::optional<Fault> faultFor(const Call& call);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> stored_;  // keyring form
  std::vector<Call> calls_;
  int countdown_ = 0;
  Fault countdownFault_ = Fault::Fail;
  std::function<bool(const Call&)> pred_;
  Fault predFault_ = Fault::Fail;
};

}  // namespace quinda::auth
