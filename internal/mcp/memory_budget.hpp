// The memory a server session may spend on the messages it handles: each is
// taken against it, at the cost its scan gives (message_scan.hpp), before it
// is parsed, and given back once it has been answered, whether it was
// answered at once, waited in a call queue or ran on a request worker.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace quinda::mcp {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // What one message holds of the budget; given back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), cost_(other.cost_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        cost_ = other.cost_;
      }
      return *this;
    }
    ~Hold() { Release(); }
    void Release() noexcept {
      if (budget_ != nullptr) std::exchange(budget_, nullptr)->give(cost_);
    }
    size_t Cost() const { return budget_ != nullptr ? cost_ : 0; }

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, size_t cost) : budget_(budget), cost_(cost) {}
    MemoryBudget* budget_ = nullptr;
    size_t cost_ = 0;
  };

  // Takes cost when it fits beside what is held with `spare` still left
  // over; nothing when it does not.
  std::optional<Hold> Take(size_t cost, size_t spare = 0) {
    std::lock_guard lock(mu_);
    if (cost > limit_ || spare > limit_ - cost || held_ > limit_ - cost - spare) {
      return std::nullopt;
    }
    held_ += cost;
    return Hold(this, cost);
  }
  size_t Limit() const { return limit_; }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void give(size_t cost) noexcept {
    std::lock_guard lock(mu_);
    held_ -= cost;
  }
  const size_t limit_;
  std::mutex mu_;
  size_t held_ = 0;
};

}  // namespace quinda::mcp
