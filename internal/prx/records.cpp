#include "internal/prx/records.hpp"

#include <algorithm>

namespace quinda::prx {

json::Value SortedKeys(json::Value value) {
  // Iterative, like the value's own destructor: a deeply nested answer must
  // not exhaust the stack here either.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->IsArray()) {
      for (auto& item : v->Items()) pending.push_back(&item);
    } else if (v->IsObject()) {
      const auto members = v->Members();
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& m : members) pending.push_back(&m.second);
    }
  }
  return value;
}

}  // namespace quinda::prx
