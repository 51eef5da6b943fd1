/*
 * Replaces a request's two connection hooks with wrappers that set a flag and then run the hook
 * they replaced.
 */
#include "internal/oauthwire/trace.hpp"

#include <atomic>
#include <memory>

namespace quinda::oauthwire {

std::function<bool()> TraceConnection(httpx::Request& request) {
  struct Flags {
    std::atomic<bool> asked{false};
    std::atomic<bool> obtained{false};
  };
  // Owned jointly by both hooks and the probe, so the flags last until the last of them is gone.
  auto flags = std::make_shared<Flags>();
  auto previous_get = std::move(request.hooks.get_connection);
  auto previous_got = std::move(request.hooks.got_connection);
  request.hooks.get_connection = [flags, previous_get] {
    flags->asked.store(true);
    if (previous_get) previous_get();
  };
  request.hooks.got_connection = [flags, previous_got](const httpx::GotConnection& got) {
    flags->obtained.store(true);
    if (previous_got) previous_got(got);
  };
  return [flags] { return flags->asked.load() && !flags->obtained.load(); };
}

}  // namespace quinda::oauthwire
