#include "internal/json/reformat.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/key_index.hpp"
#include "internal/json/text_writer.hpp"
#include "internal/json/tokenizer.hpp"

namespace quinda::json {
namespace {

// The keys of one open object, for finding a repeated one. Keys are views
// of the text where they stand in it unescaped, copies otherwise.
class SeenKeys {
 public:
  void Clear() {
    keys_.clear();
    owned_.clear();
    index_.Clear();
  }
  // False when key was seen before; remembers it otherwise. text holds the
  // whole input: a key within it stays valid for the whole reading.
  bool Add(std::string_view key, std::string_view text) {
    auto key_at = [this](std::size_t i) { return keys_[i]; };
    if (index_.Find(key, keys_.size(), key_at) != KeyIndex::kNone) return false;
    keys_.push_back(Keep(key, text));
    index_.Added(keys_.size() - 1, key_at);
    return true;
  }

 private:
  std::string_view Keep(std::string_view key, std::string_view text) {
    if (key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size()) {
      return key;
    }
    return owned_.emplace_back(key);
  }
  std::vector<std::string_view> keys_;
  std::deque<std::string> owned_;  // keys that were unescaped, at stable places
  KeyIndex index_;
};

// One reading of the text. Writing, it writes at the cursor p of w, which
// hands what it holds on in pieces if it was told to (cut just before a line
// break between two tokens or, writing lines, just after a line or before a
// comma between two tokens); not writing, it only checks the text, and
// nothing that can fail is left for the writing reading. check_keys: looks for
// repeated keys, which the options refuse or decline. lines: the text is
// written as JSON lines in that frame, the items of a top-level array each
// on a line, any other value as one.
template <bool kWrite>
Result<Reformatted> ReformatPass(std::string_view text, const ParseOptions& parse,
                                 const WriteOptions& write, std::size_t base, bool check_keys,
                                 detail::Writer& w, char*& p, const LineFrame* lines = nullptr) {
  Tokenizer tz(text, TokenizerOptions{parse.require_utf8, parse.max_depth});
  struct Open {
    bool object;
    bool empty;
  };
  std::vector<Open> stack;
  // One per open object, by depth; a deque, as growing it must not move the
  // keys of the objects still open.
  std::deque<SeenKeys> keys;
  Token tok;

  auto add = [&](std::string_view piece) {
    if constexpr (kWrite)
      p = detail::Writer::Copy(w.Need(p, piece.size()), piece.data(), piece.size());
  };
  // The comma and line before the next item of the innermost array or
  // member of the innermost object.
  auto next = [&]() {
    Open& o = stack.back();
    if constexpr (kWrite) p = w.Newline(p, base + stack.size(), !o.empty);
    o.empty = false;
  };
  auto fail = [](Error e) -> Result<Reformatted> { return Fail(std::move(e)); };

  // JSON lines: split, the top-level array whose items are the lines, is the
  // bottom of the stack, and its own brackets and commas are not written.
  bool split = false;
  std::size_t line = 0;
  auto begin_line = [&] {
    if constexpr (kWrite) add(lines->before);
  };
  auto end_line = [&] {
    if constexpr (kWrite) {
      add(lines->after(++line));
      p = w.Cut(p);
    }
  };
  // Whether the innermost open container is the split array.
  auto at_lines = [&] { return split && stack.size() == 1; };

  if constexpr (kWrite) {
    if (lines != nullptr) {
      split = tz.PeekByte() == '[';
      if (!split) begin_line();
    }
  }

  // After a value: a line ends when it was an item of the split array. The
  // plain integers and the empty arrays and objects that follow in a list,
  // the most frequent items of long lists, are read and written at once.
  auto item_done = [&] {
    std::string_view n;
    char open = 0;
    if (at_lines()) {
      end_line();
      if constexpr (kWrite) {
        for (;;) {
          if (tz.NextIntegerItem(n)) {
            begin_line();
            p = w.Number(p, n);
          } else if (tz.NextEmptyItem(open)) {
            begin_line();
            add(open == '{' ? "{}" : "[]");
          } else {
            break;
          }
          end_line();
        }
      }
    } else if (!stack.empty() && !stack.back().object) {
      if constexpr (kWrite) {
        const std::size_t level = base + stack.size();
        for (;;) {
          if (tz.NextIntegerItem(n)) {
            p = w.Number(w.Newline(p, level, true), n);
          } else if (tz.NextEmptyItem(open)) {
            p = w.Newline(p, level, true);
            add(open == '{' ? "{}" : "[]");
          } else {
            break;
          }
        }
      } else {
        while (tz.NextEmptyItem(open) || tz.SkipIntegerItems() > 0) {
        }
      }
    }
  };

  do {
    if (Status s = tz.Need(tok); !s) return fail(s.error());
    if (tok.kind == TokenKind::EndArray || tok.kind == TokenKind::EndObject) {
      const Open o = stack.back();
      if (at_lines()) {
        stack.pop_back();
        continue;
      }
      stack.pop_back();
      if constexpr (kWrite) {
        if (!o.empty) p = w.Newline(p, base + stack.size(), false);
      }
      add(o.object ? "}" : "]");
      item_done();
      continue;
    }
    if (tok.kind == TokenKind::Key) {
      if (check_keys && !keys[stack.size() - 1].Add(tok.text, text)) {
        if (parse.duplicates == Duplicates::Refuse) {
          return fail(DuplicateKeyError(tok.text, tok.offset));
        }
        return Reformatted::Declined;
      }
      next();
      if constexpr (kWrite) p = w.Filtered(p, tok.text);
      add(write.indent > 0 ? ": " : ":");
      continue;
    }
    if (at_lines()) {
      begin_line();
    } else if (!stack.empty() && !stack.back().object) {
      next();
    }
    switch (tok.kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject: {
        const bool object = tok.kind == TokenKind::BeginObject;
        if (!(split && stack.empty())) add(object ? "{" : "[");
        stack.push_back(Open{object, true});
        if (object && check_keys) {
          if (keys.size() < stack.size()) keys.resize(stack.size());
          keys[stack.size() - 1].Clear();
        }
        continue;
      }
      case TokenKind::String:
        if constexpr (kWrite) p = w.Filtered(p, tok.text);
        break;
      case TokenKind::Number:
        if constexpr (kWrite) p = w.Number(p, tok.text);
        break;
      case TokenKind::True:
        add("true");
        break;
      case TokenKind::False:
        add("false");
        break;
      default:
        add("null");
        break;
    }
    item_done();
  } while (!stack.empty());

  if (!parse.allow_trailing) {
    if (Status s = tz.ExpectEnd(); !s) return fail(s.error());
  }
  if constexpr (kWrite) {
    if (lines != nullptr && !split) end_line();
  }
  return Reformatted::Written;
}

// The first reading of a text: its size, its grammar and its depth, and
// the keys the options refuse or decline when repeated.
Result<Reformatted> Check(std::string_view text, const ParseOptions& parse,
                          const WriteOptions& write) {
  if (Status s = CheckInputSize(text, parse); !s) return Fail(s.error());
  std::string none;
  detail::Writer w(none, write);
  char* p = w.Start();
  return ReformatPass<false>(text, parse, write, 0, parse.duplicates != Duplicates::Keep, w, p);
}

// Reads the text once to check it, then writes it: nothing is handed on
// unless the whole text is sound.
Result<Reformatted> Reformat(std::string_view text, const ParseOptions& parse,
                             const WriteOptions& write, std::size_t base, std::size_t piece_bytes,
                             const PieceWriter& put, const LineFrame* lines) {
  if (Status s = CheckInputSize(text, parse); !s) return Fail(s.error());
  if (write.sort_keys) return Reformatted::Declined;
  auto checked = Check(text, parse, write);
  if (!checked || *checked != Reformatted::Written) return checked;
  std::string piece;
  piece.reserve(std::min(piece_bytes, text.size() * 2) + 4096);
  detail::Writer w(piece, write);
  w.Pieces(piece_bytes, &put, lines != nullptr);
  char* p = w.Start();
  // Read and found sound: no key repeats, no error can come.
  (void)ReformatPass<true>(text, parse, write, base, false, w, p, lines);
  return w.Finish(p) ? Reformatted::Written : Reformatted::Stopped;
}

// Reads every text once to check it, then writes them as the items of one
// array (lines: as its lines): nothing is handed on unless every text is
// sound.
Result<Reformatted> ReformatItems(const std::vector<std::string>& texts, const ParseOptions& parse,
                                  const WriteOptions& write, std::size_t base,
                                  std::size_t piece_bytes, const PieceWriter& put,
                                  const LineFrame* lines) {
  if (write.sort_keys) return Reformatted::Declined;
  std::size_t total = 0;
  for (const std::string& text : texts) {
    auto checked = Check(text, parse, write);
    if (!checked || *checked != Reformatted::Written) return checked;
    total += text.size();
  }
  std::string piece;
  piece.reserve(std::min(piece_bytes, total * 2) + 4096);
  detail::Writer w(piece, write);
  w.Pieces(piece_bytes, &put, lines != nullptr);
  char* p = w.Start();
  auto add = [&](std::string_view s) {
    p = detail::Writer::Copy(w.Need(p, s.size()), s.data(), s.size());
  };
  if (lines != nullptr) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      add(lines->before);
      (void)ReformatPass<true>(texts[i], parse, write, 0, false, w, p);
      add(lines->after(i + 1));
      p = w.Cut(p);
    }
  } else if (texts.empty()) {
    add("[]");
  } else {
    add("[");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      p = w.Newline(p, base + 1, i != 0);
      (void)ReformatPass<true>(texts[i], parse, write, base + 1, false, w, p);
    }
    p = w.Newline(p, base, false);
    add("]");
  }
  return w.Finish(p) ? Reformatted::Written : Reformatted::Stopped;
}

}  // namespace

Result<Reformatted> ReformatPieces(std::string_view text, const ParseOptions& parse,
                                   const WriteOptions& write, int depth, std::size_t piece_bytes,
                                   const PieceWriter& put) {
  return Reformat(text, parse, write, static_cast<std::size_t>(depth > 0 ? depth : 0), piece_bytes,
                  put, nullptr);
}

Result<Reformatted> ReformatLines(std::string_view text, const ParseOptions& parse,
                                  const WriteOptions& write, const LineFrame& lines,
                                  std::size_t piece_bytes, const PieceWriter& put) {
  WriteOptions compact = write;
  compact.indent = 0;
  compact.final_newline = false;
  return Reformat(text, parse, compact, 0, piece_bytes, put, &lines);
}

Result<Reformatted> ReformatItemPieces(const std::vector<std::string>& texts,
                                       const ParseOptions& parse, const WriteOptions& write,
                                       int depth, std::size_t piece_bytes, const PieceWriter& put) {
  return ReformatItems(texts, parse, write, static_cast<std::size_t>(depth > 0 ? depth : 0),
                       piece_bytes, put, nullptr);
}

Result<Reformatted> ReformatItemLines(const std::vector<std::string>& texts,
                                      const ParseOptions& parse, const WriteOptions& write,
                                      const LineFrame& lines, std::size_t piece_bytes,
                                      const PieceWriter& put) {
  WriteOptions compact = write;
  compact.indent = 0;
  compact.final_newline = false;
  return ReformatItems(texts, parse, compact, 0, piece_bytes, put, &lines);
}

}  // namespace quinda::json
