#include "internal/app/shell/line_editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quinda::app {
namespace {

// Bytes a UTF-8 lead byte announces after itself; 0 for ASCII and for bytes
// that cannot lead a sequence.
int continuationCount(unsigned char b) {
  if (b >= 0xf0 && b <= 0xf4) return 3;
  if (b >= 0xe0 && b <= 0xef) return 2;
  if (b >= 0xc2 && b <= 0xdf) return 1;
  return 0;
}

size_t glyphCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

// The fewest columns an answer is given beside the prompt before it moves to
// a row of its own.
constexpr size_t kMinAnswerRoom = 10;

class editor {
 public:
  editor(InputStream& in, output::Sink& out, std::string_view prompt, int columns, size_t max)
      : in_(in), out_(out), prompt_(prompt), columns_(columns < 2 ? 80 : columns), max_(max) {}

  Result<editedLine> run() {
    if (Status s = write(std::string(prompt_) + placeAnswer()); !s) return Fail(s.error());
    for (;;) {
      auto b = readByte();
      if (!b) return Fail(b.error());
      if (!*b) return abortedLine();  // end of input
      auto c = static_cast<unsigned char>(**b);
      if (c == 3 || (c == 4 && glyphs_.empty())) return abortedLine();
      if (c == '\r' || c == '\n') return acceptLine();
      if (c == 27) {
        if (Status s = escape(); !s) return Fail(s.error());
      } else {
        edit(c);
      }
      if (Status s = refresh(); !s) return Fail(s.error());
    }
  }

 private:
  // One byte, or nullopt at the end of input; an interrupt that ended the
  // read counts as the end of input.
  Result<std::optional<char>> readByte() {
    char c;
    auto n = in_.Read(&c, 1);
    if (!n && n.error().Is(Canceled())) return std::optional<char>();
    if (!n) return Fail(n.error());
    if (*n == 0) return std::optional<char>();
    return std::optional<char>(c);
  }

  static editedLine abortedLine() {
    editedLine line;
    line.aborted = true;
    return line;
  }

  // Enter: the line as typed, and the cursor moved to the next row.
  Result<editedLine> acceptLine() {
    editedLine line;
    for (const auto& g : glyphs_) line.text += g;
    line.too_long = too_long_;
    if (Status s = write("\r\n"); !s) return Fail(s.error());
    return line;
  }

  // A key that edits the line or moves in it; other control keys do nothing.
  void edit(unsigned char c) {
    switch (c) {
      case 4:
        eraseAt(cursor_);
        break;
      case 127:
      case 8:
        if (cursor_ > 0) eraseAt(--cursor_);
        break;
      case 1:
        cursor_ = 0;
        break;
      case 5:
        cursor_ = glyphs_.size();
        break;
      case 2:
        if (cursor_ > 0) --cursor_;
        break;
      case 6:
        if (cursor_ < glyphs_.size()) ++cursor_;
        break;
      case 21:
        glyphs_.erase(glyphs_.begin(), glyphs_.begin() + static_cast<long>(cursor_));
        cursor_ = 0;
        recount();
        break;
      case 11:
        glyphs_.resize(cursor_);
        recount();
        break;
      default:
        if (c < 0x20) break;
        insert(c);
    }
  }

  Status escape() {
    auto b = readByte();
    if (!b) return Fail(b.error());
    if (!*b || (**b != '[' && **b != 'O')) return {};
    auto k = readByte();
    if (!k) return Fail(k.error());
    if (!*k) return {};
    switch (**k) {
      case 'C':
        if (cursor_ < glyphs_.size()) ++cursor_;
        break;
      case 'D':
        if (cursor_ > 0) --cursor_;
        break;
      case 'H':
        cursor_ = 0;
        break;
      case 'F':
        cursor_ = glyphs_.size();
        break;
      case '3': {  // Delete: ESC [ 3 ~
        auto t = readByte();
        if (!t) return Fail(t.error());
        if (*t && **t == '~') eraseAt(cursor_);
        break;
      }
      default:
        break;  // other sequences (up, down, function keys) do nothing
    }
    return {};
  }

  void insert(unsigned char c) {
    bool continuation = (c & 0xc0) == 0x80;
    if (bytes_ + 1 > max_) {
      too_long_ = true;
      return;
    }
    if (continuation && pending_ > 0 && cursor_ > 0) {
      glyphs_[cursor_ - 1].push_back(static_cast<char>(c));
      --pending_;
    } else {
      glyphs_.insert(glyphs_.begin() + static_cast<long>(cursor_),
                     std::string(1, static_cast<char>(c)));
      ++cursor_;
      pending_ = continuation ? 0 : continuationCount(c);
    }
    ++bytes_;
  }

  void eraseAt(size_t i) {
    if (i >= glyphs_.size()) return;
    bytes_ -= glyphs_[i].size();
    glyphs_.erase(glyphs_.begin() + static_cast<long>(i));
    pending_ = 0;
  }

  void recount() {
    bytes_ = 0;
    for (const auto& g : glyphs_) bytes_ += g.size();
    pending_ = 0;
  }

  // Where the answer goes once the prompt is written: the column its last
  // row ends at, on that row. A prompt wider than the terminal has wrapped,
  // so the answer is drawn on the prompt's last row only and the rows above
  // are never written again. When that row has too little room left (or the
  // prompt filled it exactly, leaving the cursor at its edge) the answer
  // starts on a row of its own. Gives what to write after the prompt.
  std::string placeAnswer() {
    const size_t cols = static_cast<size_t>(columns_);
    std::string_view last_row = prompt_.substr(prompt_.find_last_of("\r\n") + 1);
    const size_t used = glyphCount(last_row);
    start_ = used % cols;
    if ((used > 0 && start_ == 0) ||
        cols - start_ - 1 < std::min<size_t>(kMinAnswerRoom, cols - 1)) {
      start_ = 0;
      return "\r\n";
    }
    return "";
  }

  // Redraws the part of the answer around the cursor that fits in the rest
  // of the row, leaving the prompt as it is: a carriage return and a move
  // right stay on the answer's row however many rows the prompt took.
  Status refresh() {
    const size_t room = static_cast<size_t>(columns_) - start_ - 1;
    if (cursor_ < first_) first_ = cursor_;
    if (cursor_ - first_ > room) first_ = cursor_ - room;
    if (first_ > glyphs_.size()) first_ = glyphs_.size();
    std::string frame = "\r";
    if (start_ > 0) frame += fmt::format("\x1b[{}C", start_);
    for (size_t i = first_; i < glyphs_.size() && i - first_ < room; ++i) frame += glyphs_[i];
    frame += "\x1b[K\r";
    size_t at = start_ + (cursor_ - first_);
    if (at > 0) frame += fmt::format("\x1b[{}C", at);
    return write(frame);
  }

  Status write(const std::string& bytes) { return writeAll(out_, bytes); }

  InputStream& in_;
  output::Sink& out_;
  std::string_view prompt_;
  int columns_;
  size_t max_;
  std::vector<std::string> glyphs_;
  size_t start_ = 0;  // column where the answer starts
  size_t cursor_ = 0;
  size_t first_ = 0;  // first glyph shown
  size_t bytes_ = 0;
  int pending_ = 0;  // continuation bytes the glyph before the cursor still expects
  bool too_long_ = false;
};

}  // namespace

Result<editedLine> editLine(InputStream& in, output::Sink& out, std::string_view prompt,
                            int columns, size_t max_bytes) {
  return editor(in, out, prompt, columns, max_bytes).run();
}

}  // namespace quinda::app
