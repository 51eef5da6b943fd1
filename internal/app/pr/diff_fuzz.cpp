// Reads arbitrary bytes as a diff: the header scan never fails, and for a
// valid UTF-8 diff the windows that follow each other from offset 0 never
// split a character nor a "[redacted]" begun inside them, and put the whole
// diff back together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/pr/diff_scan.hpp"

using namespace quinda::app;

namespace {

// Whether the window [start, end) ends inside a "[redacted]" begun after start.
bool splitsAReplacement(std::string_view diff, int64_t start, int64_t end) {
  constexpr std::string_view kRedacted = "[redacted]";
  for (int64_t at = std::max(start + 1, end - static_cast<int64_t>(kRedacted.size()) + 1); at < end;
       ++at) {
    if (diff.substr(static_cast<size_t>(at)).starts_with(kRedacted)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t limit = 1 + data[0] % 16;
  std::string_view diff(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const std::string& path : parseDiffPaths(diff)) {
    if (path.find('\n') != std::string::npos) std::abort();
  }
  auto first = diffTextRange(diff, 0, limit);
  if (!first) return 0;  // not UTF-8, or the first character is longer than the limit
  if (splitsAReplacement(diff, 0, first->end)) std::abort();
  std::string joined = first->text;
  int64_t at = first->end;
  while (at < static_cast<int64_t>(diff.size())) {
    auto next = diffTextRange(diff, at, limit);
    if (!next) return 0;  // a character longer than the limit
    if (next->start != at || next->end <= at) std::abort();
    if (splitsAReplacement(diff, at, next->end)) std::abort();
    joined += next->text;
    at = next->end;
  }
  if (joined != diff) std::abort();
  return 0;
}
