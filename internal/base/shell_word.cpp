/*
 * Decides word by word whether quotes are needed and joins the results into one line.
 */
#include "internal/base/shell_word.hpp"

namespace quinda::shell {

std::string Word(std::string_view word) {
  // An empty word counts as not plain: without quotes it would vanish from the command line.
  bool plain = !word.empty();
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  return SingleQuoted(word);
}

std::string SingleQuoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds a double-quoted ' and reopens them: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string Line(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += Word(w);
  }
  return out;
}

}  // namespace quinda::shell
