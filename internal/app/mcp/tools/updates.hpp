// The agents' side of updates: the four maintenance tools every agent server
// carries (update_check, update_status, update_apply, uninstall_preview), the
// update middleware that bounds their results, adds the update notice to
// context_get and keeps the cached release status fresh with short
// background checks, and the service behind them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/app.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/json/value.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/mcp/server.hpp"
#include "internal/updatecheck/records.hpp"

namespace quinda::app {

inline constexpr std::size_t kMCPUpdateResultBytes = 1856;
inline constexpr std::chrono::milliseconds kMCPBackgroundBudget{200};
inline constexpr std::chrono::seconds kMCPNoticeInterval{604800};

// The release facts the maintenance tools report. The first three every
// service offers; the others are optional (Offers... says whether).
class mcpUpdateService {
 public:
  virtual ~mcpUpdateService() = default;
  virtual std::pair<updatecheck::Status, Error> Check(const Context& ctx, bool explicit_check) = 0;
  virtual std::pair<updatecheck::Settings, Error> Settings() = 0;
  virtual updatecheck::Status Status() = 0;

  // Registers background work; nullopt when not offered.
  virtual std::optional<std::pair<std::function<void()>, bool>> BeginBackground() {
    return std::nullopt;
  }
  // The local status without the machine; nullopt when not offered.
  virtual std::optional<updatecheck::Status> CachedStatus() { return std::nullopt; }
  virtual bool OffersApply() const { return false; }
  virtual std::pair<updatecheck::Status, Error> Apply(const Context& ctx,
                                                      const std::string& version,
                                                      const std::string& digest);
  virtual bool OffersUninstallPreview() const { return false; }
  virtual Result<json::Value> UninstallPreview(const Context& ctx);
};

// The service of an application object: its release check service and its
// two update clients. Installs only the exact release an agent was shown,
// and only while the person has agent updates on.
class mcpMaintenanceUpdates : public mcpUpdateService {
 public:
  explicit mcpMaintenanceUpdates(App& app) : app_(app) {}

  std::pair<updatecheck::Status, Error> Check(const Context& ctx, bool explicit_check) override;
  std::pair<updatecheck::Settings, Error> Settings() override;
  updatecheck::Status Status() override;
  std::optional<std::pair<std::function<void()>, bool>> BeginBackground() override;
  std::optional<updatecheck::Status> CachedStatus() override;
  bool OffersApply() const override { return true; }
  std::pair<updatecheck::Status, Error> Apply(const Context& ctx, const std::string& version,
                                              const std::string& digest) override;
  bool OffersUninstallPreview() const override { return true; }
  Result<json::Value> UninstallPreview(const Context& ctx) override;

  updatecheck::Status withAgentCapability(updatecheck::Status status,
                                          const maintenance::Status& machine);

 protected:
  App& app_;

 private:
  // Unstamped builds read no machine status unless a client was supplied.
  bool readsMachine();
};

// One per server: the maintenance tools, the update middleware, the notice
// history and the background check. The checks run one at a time on a
// thread made with the server, not on one made while a message is
// answered: no thread can be made while another thread loads a library
// (the dynamic loader holds its lock), and a version 1 connection's
// start-up check loads the transport while the host's first messages
// arrive.
class mcpUpdates : public std::enable_shared_from_this<mcpUpdates> {
 public:
  using clock = std::function<std::chrono::system_clock::time_point()>;
  explicit mcpUpdates(std::shared_ptr<mcpUpdateService> service, clock now = {});
  ~mcpUpdates();
  mcpUpdates(const mcpUpdates&) = delete;
  mcpUpdates& operator=(const mcpUpdates&) = delete;

  // The four tools, then the update middleware (outermost when added last).
  void addTools(mcp::Server& server);
  mcp::Middleware middleware();
  void initializedHandler(const Context& ctx);
  // Starts one background check when due; returns at once.
  void refresh(const Context& ctx);
  updatecheck::Status cachedStatus();
  // Adds the update notice to a successful context_get result when due.
  void addNotice(mcp::CallToolResult& result);

  bool checking() const { return checking_; }
  // Where QUINDA_NO_UPDATE_CHECK is read; the process environment by default.
  httpx::Environment env;
  bool initialized() const { return initialized_; }

 private:
  std::shared_ptr<mcpUpdateService> service_;
  clock now_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> checking_{false};
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> notices_;
  // The thread of the background checks and the check handed to it.
  struct lane;
  std::shared_ptr<lane> lane_;
};

// The server options whose initialised-notification handler is updates'.
mcp::ServerOptions mcpUpdateServerOptions(const std::shared_ptr<mcpUpdates>& updates);

// A tool result of one text item and the same value as structured content,
// replaced by the update_status_too_large error when its protocol encoding
// passes 1856 bytes.
mcp::CallToolResult mcpUpdateResult(json::Value value, bool is_error);

// The agent's error envelope of err, with "status" appended when given.
json::Value mcpUpdateErrorRecord(const Error& err,
                                 const std::optional<updatecheck::Status>& status = std::nullopt);

// Sanitised; longer than limit bytes: its first limit bytes (an incomplete
// UTF-8 sequence at the cut dropped) and "...".
std::string boundedMCPUpdateText(std::string_view text, std::size_t limit);

}  // namespace quinda::app
