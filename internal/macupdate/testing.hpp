// Test support: a platform whose operations a test sets one by one, and the
// user maintenance folder of a temporary home.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/macnative/errors.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/maintenance/errors.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::macupdate::testing {

// Every operation that is not set fails the test's expectations loudly: it
// refuses with ErrInvalidRequest(), except MachineStatus (idle), Active (not
// running) and RealUID (501), the state of a quiet machine.
class FakePlatform final : public platformOps {
 public:
  std::function<Result<bool>(const Context&, const maintenance::ProcessIdentity&)> active;
  std::function<Result<macnative::Installed>(const Context&)> inspect;
  std::function<std::pair<maintenance::Status, Error>(
      const Context&, const macnative::DiagnosticsWriter&, const macnative::StartCallback&,
      const maintenance::Request&)>
      launch;
  std::function<std::pair<maintenance::Status, Error>(std::string_view)> machine;
  std::function<quinda::Status(const Context&)> ready;
  std::function<Result<macnative::Package>(const Context&, const std::string&,
                                           const maintenance::Request&)>
      stage;
  uid_t uid = 501;
  int launches = 0;
  int stages = 0;

  Result<bool> Active(const Context& ctx, const maintenance::ProcessIdentity& id) override {
    return active ? active(ctx, id) : Result<bool>(false);
  }
  Result<macnative::Installed> Inspect(const Context& ctx) override {
    if (inspect) return inspect(ctx);
    return Fail(macnative::ErrProtection());
  }
  std::pair<maintenance::Status, Error> Launch(const Context& ctx,
                                               const macnative::DiagnosticsWriter& err,
                                               const macnative::StartCallback& started,
                                               const maintenance::Request& request) override {
    ++launches;
    if (launch) return launch(ctx, err, started, request);
    return {maintenance::Status{}, maintenance::ErrInvalidRequest()};
  }
  std::pair<maintenance::Status, Error> MachineStatus(std::string_view op) override {
    if (machine) return machine(op);
    return {idleStatus(), Error()};
  }
  quinda::Status Ready(const Context& ctx) override {
    if (ready) return ready(ctx);
    return {};
  }
  Result<macnative::Package> Stage(const Context& ctx, const std::string& staging,
                                   const maintenance::Request& request) override {
    ++stages;
    if (stage) return stage(ctx, staging, request);
    return Fail(maintenance::ErrInvalidRequest());
  }
  uid_t RealUID() override { return uid; }
};

// Options whose user folders lie under home (XDG_CACHE_HOME = home/.cache).
inline Options HomeOptions(const std::string& home) {
  Options o;
  o.RunningVersion = "1.3.0";
  o.Env = httpx::FixedEnvironment({{"HOME", home}, {"XDG_CACHE_HOME", home + "/.cache"}});
  return o;
}

inline const std::string kOperation = "0123456789abcdef0123456789abcdef";

// An update of 1.3.0 to 1.4.0 begun at the tests' "now" (and 0.12 s), in the
// given state: "pending", "unknown", or else refused (not installed).
inline userRecord Record(const std::string& state = "pending") {
  userRecord r;
  r.request = {std::string(maintenance::kRequestSchemaV2),
               "update",
               kOperation,
               "1.4.0",
               std::string(64, 'a'),
               1000,
               501};
  r.manifest_digest = std::string(64, 'b');
  r.previous_version = "1.3.0";
  r.created_at = {testsupport::kNow, 120000000};
  r.status = state == "pending"   ? pendingStatus()
             : state == "unknown" ? unknownStatus()
                                  : refusedStatus();
  r.status.operation_id = kOperation;
  r.status.target_version = "1.4.0";
  return r;
}

// A temporary home with a quiet fake machine and a client over both; the
// user maintenance folder is not made until a test asks for it.
struct UserState {
  testsupport::TempDir home;
  testsupport::FixedClock clock;
  std::shared_ptr<FakePlatform> ops = std::make_shared<FakePlatform>();
  Client client = Client::NewWith(HomeOptions(home.Path()), ops, &clock);

  std::string folder() const { return home.Path() + "/.cache/quinda/maintenance"; }
  void makeFolder() const {
    std::filesystem::create_directories(folder());
    ::chmod(folder().c_str(), 0700);
  }
};

}  // namespace quinda::macupdate::testing
