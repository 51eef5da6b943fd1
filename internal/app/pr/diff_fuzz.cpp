// Reads arbitrary bytes as a diff: the header scan never fails, and for a
// valid UTF-8 diff the windows that follow each other from offset 0 never
// split a character and put the whole diff back together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/pr/diff_scan.hpp"

using namespace quinda::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t limit = 1 + data[0] % 16;
  std::string_view diff(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const std::string& path : parseDiffPaths(diff)) {
    if (path.find('\n') != std::string::npos) std::abort();
  }
  auto first = diffTextRange(diff, 0, limit);
  if (!first) return 0;  // not UTF-8, or the first character is longer than the limit
  std::string joined = first->text;
  int64_t at = first->end;
  while (at < static_cast<int64_t>(diff.size())) {
    auto next = diffTextRange(diff, at, limit);
    if (!next) return 0;  // a character longer than the limit
    if (next->start != at || next->end <= at) std::abort();
    joined += next->text;
    at = next->end;
  }
  if (joined != diff) std::abort();
  return 0;
}
