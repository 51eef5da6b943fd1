#include "internal/app/shell/prompts.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>

#include "internal/app/shell/line_editor.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/sys/terminal.hpp"

namespace quinda::app {
namespace {

Error tooLong() {
  return clierr::ToError(clierr::Field("input", "answer is too long"));
}

Error notAChoice() {
  return clierr::ToError(clierr::Field("choice", "choose one of the listed numbers"));
}

// A whole number as a strict decimal reader takes it: an optional sign, then
// digits only.
std::optional<long> wholeNumber(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() > 18) return std::nullopt;
  long v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return s[0] == '-' ? -v : v;
}

Status put(output::Sink& out, std::string_view bytes) {
  return writeAll(out, bytes);
}

}  // namespace

bool isTerminalReader(const InputStream& in) {
  auto fd = in.Descriptor();
  return fd && sys::IsTerminal(*fd);
}

bool isTerminalWriter(const output::Sink& out) {
  return output::IsTerminal(&out);
}

Error promptCanceled() {
  return clierr::ToError(clierr::New("prompt_canceled", "setup canceled; nothing was saved", 130));
}

Result<char> readPromptByte(InputStream& in) {
  char c;
  auto n = in.Read(&c, 1);
  if (!n) return Fail(n.error().Is(Canceled()) ? promptCanceled() : n.error());
  if (*n == 0) return Fail(promptCanceled());
  return c;
}

Result<std::string> readPromptLine(InputStream& in, output::Sink& out, const std::string& label,
                                   const std::string& def, bool trim) {
  std::string prompt = label;
  if (!def.empty()) prompt += " [" + security::SanitizeTerminal(def) + "]";
  prompt += ": ";
  std::string answer;
  if (isTerminalReader(in)) {
    auto raw = sys::RawMode::Enter(*in.Descriptor());
    if (!raw) return Fail(raw.error());
    int columns = output::TerminalColumns(&out).value_or(80);
    auto line = editLine(in, out, prompt, columns, kMaxAnswerBytes);
    if (!line) return Fail(line.error());
    if (line->aborted) {
      (void)put(out, "\r\n");
      return Fail(promptCanceled());
    }
    if (line->too_long) return Fail(tooLong());
    answer = std::move(line->text);
  } else {
    if (Status s = put(out, prompt); !s) return Fail(s.error());
    for (;;) {
      if (answer.size() >= kMaxAnswerBytes) return Fail(tooLong());
      auto b = readPromptByte(in);
      if (!b) return Fail(b.error());
      if (*b == '\n') break;
      if (*b == 3 || *b == 4) return Fail(promptCanceled());
      answer.push_back(*b);
    }
  }
  if (trim) answer = std::string(ascii::TrimSpace(answer));
  if (answer.empty()) answer = def;
  return answer;
}

namespace {

std::string choiceListing(const std::string& title, const std::vector<promptChoice>& choices,
                          const std::string& eol) {
  std::string listing = security::SanitizeTerminal(title) + eol + eol;
  for (size_t i = 0; i < choices.size(); ++i) {
    listing += fmt::format("  {}. {}{}", i + 1, security::SanitizeTerminal(choices[i].Label), eol);
    if (!choices[i].Description.empty()) {
      listing += "     " + choices[i].Description + eol;
    }
  }
  return listing;
}

// The choice whose number the person types on a line.
Result<std::string> chooseByNumber(InputStream& in, output::Sink& out,
                                   const std::vector<promptChoice>& choices,
                                   std::optional<size_t> selected) {
  std::string preset = selected ? std::to_string(*selected + 1) : "";
  auto answer = readPromptLine(in, out, "Choose a number", preset, true);
  if (!answer) return Fail(answer.error());
  auto n = wholeNumber(*answer);
  if (!n || *n < 1 || static_cast<size_t>(*n) > choices.size()) return Fail(notAChoice());
  return choices[static_cast<size_t>(*n) - 1].Value;
}

// The rest of an escape sequence after ESC: up and down move the selection
// round the list; any other key leaves it.
Status followArrowKey(InputStream& in, const std::vector<promptChoice>& choices,
                      std::optional<size_t>& selected) {
  auto next = readPromptByte(in);
  if (!next) return Fail(next.error());
  if (*next != '[' && *next != 'O') return {};
  auto key = readPromptByte(in);
  if (!key) return Fail(key.error());
  if (choices.empty()) return {};
  if (*key == 'A') {
    selected = !selected || *selected == 0 ? choices.size() - 1 : *selected - 1;
  } else if (*key == 'B') {
    selected = !selected || *selected + 1 == choices.size() ? 0 : *selected + 1;
  }
  return {};
}

// The choice the person moves to with the arrow keys or a digit and takes
// with Enter, on a selection line drawn again after every key.
Result<std::string> chooseByKeys(InputStream& in, output::Sink& out,
                                 const std::vector<promptChoice>& choices,
                                 std::optional<size_t> selected, const std::string& eol) {
  if (Status s = put(out, eol + "Use ↑/↓ or a number, then Enter. Ctrl-C cancels." + eol); !s) {
    return Fail(s.error());
  }
  // From here a line end closes the selection line on every way out.
  auto finish = [&](Result<std::string> r) -> Result<std::string> {
    (void)put(out, eol);
    return r;
  };
  for (;;) {
    std::string line = "\r\x1b[2K> ";
    line += selected ? security::SanitizeTerminal(choices[*selected].Label)
                     : std::string("Choose where this connection may work");
    if (Status s = put(out, line); !s) return finish(Fail(s.error()));
    auto b = readPromptByte(in);
    if (!b) return finish(Fail(b.error()));
    auto c = static_cast<unsigned char>(*b);
    if (c == 3 || c == 4) return finish(Fail(promptCanceled()));
    if (c == '\n' || c == '\r') {
      if (selected) return finish(choices[*selected].Value);
      continue;
    }
    if (c == 27) {
      if (Status s = followArrowKey(in, choices, selected); !s) return finish(Fail(s.error()));
      continue;
    }
    if (c >= '1' && c <= '9' && static_cast<size_t>(c - '0') <= choices.size()) {
      selected = static_cast<size_t>(c - '1');
    }
  }
}

}  // namespace

Result<std::string> chooseFromRequired(InputStream& in, output::Sink& out, const std::string& title,
                                       const std::vector<promptChoice>& choices,
                                       const std::string& def, bool keys, bool required) {
  std::optional<size_t> selected;
  if (!required && !choices.empty()) selected = 0;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].Value == def) selected = i;
  }
  const std::string eol = keys ? "\r\n" : "\n";
  if (Status s = put(out, choiceListing(title, choices, eol)); !s) return Fail(s.error());
  if (!keys) return chooseByNumber(in, out, choices, selected);
  return chooseByKeys(in, out, choices, selected, eol);
}

}  // namespace quinda::app
