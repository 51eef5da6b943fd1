// Test support: an update client that answers from a script and records
// what it was asked.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/update/maintenance.hpp"

namespace quinda::app::testing {

// Set the answers before sharing the object between threads: the mutex covers the methods, while a
// test reaches the public fields without it.
class FakeUpdateClient final : public updateMaintenanceClient {
 public:
  using Answer = std::pair<maintenance::Status, Error>;
  // Returned unchanged on every call, not used up; the context is ignored, so a canceled one still
  // gets the scripted answer.
  Answer apply{}, reconcile{}, status{};
  std::vector<std::string> calls;  // "apply 1.4.0", "reconcile", "status"
  std::vector<updatecheck::Release> applied;

  // Unscripted, all three answers are an idle machine with 1.3.0 installed and no error.
  FakeUpdateClient() {
    maintenance::Status idle;
    idle.state = "idle";
    idle.next_action = "none";
    idle.reason = "no_operation";
    idle.installed_version = "1.3.0";
    apply = reconcile = status = {idle, Error()};
  }

  // The text entry keeps the order among all calls; applied keeps the whole release for closer
  // checks.
  Answer Apply(const Context&, const updatecheck::Release& release) override {
    std::lock_guard<std::mutex> held(mu_);
    calls.push_back("apply " + release.version);
    applied.push_back(release);
    return apply;
  }
  Answer Reconcile(const Context&) override {
    std::lock_guard<std::mutex> held(mu_);
    calls.push_back("reconcile");
    return reconcile;
  }
  Answer Status(const Context&) override {
    std::lock_guard<std::mutex> held(mu_);
    calls.push_back("status");
    return status;
  }

 private:
  std::mutex mu_;
};

// The defaults describe a machine with 1.3.0 installed and no operation; pass std::nullopt for no
// installed version.
inline maintenance::Status MachineStatus(std::string state, std::string next = "none",
                                         std::string reason = "no_operation",
                                         std::optional<std::string> installed = "1.3.0") {
  maintenance::Status s;
  s.state = std::move(state);
  s.next_action = std::move(next);
  s.reason = std::move(reason);
  s.installed_version = std::move(installed);
  return s;
}

}  // namespace quinda::app::testing
