/*
 * Keeps one process-wide context behind a mutex; readers get a copy, so none uses the shared
 * object unlocked.
 */
#include "internal/base/root_context.hpp"

#include <mutex>

namespace quinda {
namespace {

std::mutex rootMu;

Context& root() {
  static Context r = Context::Background();
  return r;
}

}  // namespace

void SetRootContext(Context r) {
  std::lock_guard lock(rootMu);
  root() = std::move(r);
}

Context RootContext() {
  std::lock_guard lock(rootMu);
  return root();
}

}  // namespace quinda
