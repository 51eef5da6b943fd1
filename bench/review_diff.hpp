// The large diff the review benchmarks read, with the manifest that
// confirms it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/app/mcp/review/coverage.hpp"

namespace quinda::bench {

// A git diff of about `size` bytes over 100 files: modified, added and
// renamed ones, hunks of context, removed and added lines with some
// non-ASCII text, and the manifest that confirms it.
struct reviewDiff {
  std::string diff;
  quinda::app::reviewManifest manifest;
};

inline reviewDiff ReviewDiff(size_t size) {
  reviewDiff g;
  constexpr int kFiles = 100;
  const size_t perFile = size / kFiles;
  for (int f = 0; f < kFiles; ++f) {
    const std::string path =
        "src/module_" + std::to_string(f) + "/file name " + std::to_string(f) + ".cpp";
    std::string body;
    int64_t added = 0, removed = 0, line = 1;
    while (body.size() < perFile) {
      std::string hunk;
      int oldCount = 0, newCount = 0;
      for (int i = 0; i < 40; ++i) {
        switch (i % 4) {
          case 0:
            hunk +=
                "   context line with some words in it, caf\xc3\xa9 " + std::to_string(i) + "\n";
            ++oldCount, ++newCount;
            break;
          case 1:
            hunk += "-  int old_value_" + std::to_string(i) + " = compute(a, b, c);\n";
            ++oldCount, ++removed;
            break;
          default:
            hunk += "+  auto new_value_" + std::to_string(i) + " = compute(a, b, c, d);\n";
            ++newCount, ++added;
        }
      }
      body += "@@ -" + std::to_string(line) + "," + std::to_string(oldCount) + " +" +
              std::to_string(line) + "," + std::to_string(newCount) + " @@ void f()\n" + hunk;
      line += 100;
    }
    g.diff += "diff --git a/" + path + " b/" + path + "\nindex 1234567..89abcde 100644\n--- a/" +
              path + "\t\n+++ b/" + path + "\t\n" + body;
    quinda::app::reviewFile entry;
    entry.old_path = entry.new_path = path;
    entry.lines_added = added;
    entry.lines_removed = removed;
    g.manifest.files.push_back(std::move(entry));
  }
  return g;
}

}  // namespace quinda::bench
