// Parses arbitrary bytes as a diff: the parser never fails, every reason list
// is a sorted set, a file's counts are known exactly when it has no reason,
// and every file's reasons are also the diff's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/unidiff/parse.hpp"

using namespace quinda::unidiff;

namespace {

bool sortedSet(const reasonList& l) {
  for (size_t i = 1; i < l.size(); ++i) {
    if (!(l[i - 1] < l[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  reviewParsedDiff got = parseReviewDiff(text);
  if (!sortedSet(got.Reasons)) std::abort();
  for (const reviewDiffParsedFile& f : got.Files) {
    if (!sortedSet(f.Reasons) || f.CountsKnown != f.Reasons.empty()) std::abort();
    if (f.Added < 0 || f.Removed < 0) std::abort();
    if (f.CountsKnown && !f.OldPath && !f.NewPath) std::abort();
    for (const std::string& r : f.Reasons) {
      if (!std::binary_search(got.Reasons.begin(), got.Reasons.end(), r)) std::abort();
    }
  }
  return 0;
}
