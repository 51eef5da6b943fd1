// The loopback end of a direct OAuth login: a one-shot HTTP callback on
// 127.0.0.1:53682 "/callback" that accepts exactly one well-formed browser
// redirect carrying the expected state, and refuses everything else.
//
// The server is our own and deliberately small: the checks need the raw
// request target, every Host header and the peer address exactly as they
// arrived, and each request is answered once and its connection closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::auth {

inline constexpr std::string_view kCallbackHost = "127.0.0.1";
inline constexpr int kCallbackPort = 53682;
inline constexpr std::string_view kCallbackHostHeader = "127.0.0.1:53682";
inline constexpr std::string_view kCallbackPath = "/callback";
inline constexpr std::string_view kRedirectURI = "http://127.0.0.1:53682/callback";

// One callback request as it arrived.
struct CallbackRequest {
  std::string peer;                          // "address:port" of the connecting side
  std::string method;                        // as sent
  std::string target;                        // the raw request-target
  std::vector<std::string> hosts;            // every Host header value, in order
  std::vector<std::string> content_lengths;  // every Content-Length value
  bool transfer_coding = false;              // a Transfer-Encoding header was present
  bool body_byte = false;                    // bytes arrived behind the head
};

struct CallbackResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One callback outcome: exactly one of code and err is set.
struct oauthCallbackResult {
  std::string code;  // the authorisation code: a secret
  quinda::Error err;
};

// A queue of one slot that is written at most once: the first Put wins and
// later ones are dropped, so a writer never blocks. A waiter is woken by the
// notify operation given at construction.
template <class T>
class OneSlot {
 public:
  explicit OneSlot(std::function<void()> notify = nullptr) : notify_(std::move(notify)) {}
  bool Put(T value) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (filled_) return false;
      value_ = std::move(value);
      filled_ = true;
    }
    if (notify_) notify_();
    return true;
  }
  std::optional<T> Take() {
    std::lock_guard<std::mutex> g(mu_);
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  bool filled_ = false;
  std::optional<T> value_;
  std::function<void()> notify_;
};

using CallbackHandler = std::function<CallbackResponse(const CallbackRequest&)>;

// The handler of the callback listener (it answers every path). used is set
// by the first accepted callback; the result queue receives that callback.
CallbackHandler newOAuthCallbackHandler(std::shared_ptr<std::atomic<bool>> used,
                                        std::string expected_state,
                                        std::shared_ptr<OneSlot<oauthCallbackResult>> results);

// Limits of the callback server.
struct CallbackServerLimits {
  std::chrono::milliseconds header_read{5000};  // the request head must arrive within this
  std::chrono::milliseconds request_read{10000};
  std::chrono::milliseconds response_write{10000};
  std::size_t max_header_bytes = 16384;
  int max_connections = 32;  // further connections at the same time are closed at once
};

// A minimal HTTP/1.1 server for the callback: one thread accepts, one thread
// per connection reads one request, answers it and closes the connection.
class CallbackServer {
 public:
  // Binds and listens on 127.0.0.1:port (TCP over IPv4 only).
  static Result<std::unique_ptr<CallbackServer>> Listen(int port);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Starts serving on its own thread. on_failure receives the error that
  // stopped the server other than its own shutdown, at most once.
  void Start(CallbackHandler handler, std::function<void(quinda::Error)> on_failure,
             CallbackServerLimits limits = {});

  // Stops accepting, ends connections still waiting for their request, waits
  // for answers being written, and closes the listener. Idempotent.
  void Shutdown();

  int Port() const { return port_; }

 private:
  CallbackServer() = default;
  void acceptLoop();
  void serve(int fd, std::string peer);

  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int port_ = 0;
  CallbackHandler handler_;
  std::function<void(quinda::Error)> on_failure_;
  CallbackServerLimits limits_;
  std::thread acceptor_;
  std::mutex mu_;
  std::atomic<bool> stopping_{false};
  bool shut_ = false;
};

// The security headers of every callback answer, in order.
const std::vector<std::pair<std::string, std::string>>& callbackSecurityHeaders();

}  // namespace quinda::auth
