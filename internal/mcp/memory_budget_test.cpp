#include "internal/mcp/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quinda::mcp {
namespace {

// A message is taken only when it fits beside what the others hold, with the
// spare asked for still left over; what goes back makes room again.
TEST(MemoryBudget, TakesOnlyWhatFitsBesideWhatOthersHold) {
  MemoryBudget budget(100);
  std::optional<MemoryBudget::Hold> first = budget.Take(60);
  ASSERT_TRUE(first);
  struct Case {
    size_t cost, spare;
    bool taken;
  } cases[] = {
      {101, 0, false},  // more than the whole budget
      {50, 0, false},   // fits alone, not beside the 60 held
      {40, 1, false},   // fits beside them, but not with the spare left over
      {30, 10, true},
      {10, 0, true},
      {1, 0, false},  // the budget is full
  };
  std::vector<MemoryBudget::Hold> held;
  for (const Case& c : cases) {
    std::optional<MemoryBudget::Hold> hold = budget.Take(c.cost, c.spare);
    EXPECT_EQ(hold.has_value(), c.taken) << c.cost << " beside " << budget.Held();
    if (hold) held.push_back(std::move(*hold));
  }
  EXPECT_EQ(budget.Held(), 100u);
  first->Release();
  EXPECT_EQ(budget.Held(), 40u);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_EQ(budget.Held(), 40u);  // a hold that goes gives its cost back
}

}  // namespace
}  // namespace quinda::mcp
