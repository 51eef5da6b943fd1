// Checks the human layout on arbitrary text: one-line texts hold no line
// break, previews stay within their limit, wrapped text has no line longer
// than the width, and nothing that reaches a terminal carries an escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/output/layout.hpp"
#include "internal/output/text.hpp"

using namespace quinda::output;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int width = data[0] % 120;  // 0 counts as 80
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string line = singleLine(text);
  if (line.find('\n') != std::string::npos || line.find('\x1B') != std::string::npos) std::abort();
  if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) std::abort();

  const std::size_t limit = static_cast<std::size_t>(data[0] % 130) + 1;
  if (characterCount(preview(text, limit)) > limit) std::abort();

  const std::string wrapped = wrapText(text, width);
  const std::size_t w = width <= 0 ? 80 : static_cast<std::size_t>(width);
  std::size_t start = 0;
  while (start <= wrapped.size()) {
    std::size_t end = wrapped.find('\n', start);
    if (end == std::string::npos) end = wrapped.size();
    if (characterCount(std::string_view(wrapped).substr(start, end - start)) > w) std::abort();
    start = end + 1;
  }
  // Wrapping only inserts line feeds and drops spaces at breaks.
  std::string a, b;
  for (char c : text)
    if (c != ' ' && c != '\n') a.push_back(c);
  for (char c : wrapped)
    if (c != ' ' && c != '\n') b.push_back(c);
  if (a != b) std::abort();
  return 0;
}
