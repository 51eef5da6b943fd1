#include "internal/json/reformat.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/direct_walk.hpp"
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

// Writes piece at the cursor p of w.
void Put(detail::Writer& w, char*& p, std::string_view piece) {
  p = detail::Writer::Copy(w.Need(p, piece.size()), piece.data(), piece.size());
}

// The key check of a reading that takes keys as they come: the writing
// reading of a checked text, or a check under Duplicates::Keep.
struct AnyKeys {
  void Opened(std::size_t) {}
  bool Add(std::string_view, std::string_view, std::size_t) { return true; }
};

// The key check of a reading that looks for repeated keys: one SeenKeys per
// open object, by depth; a deque, as growing it must not move the keys of
// the objects still open.
class RepeatedKeys {
 public:
  // An object opened at depth (its own, counting from 1).
  void Opened(std::size_t depth) {
    if (keys_.size() < depth) keys_.resize(depth);
    keys_[depth - 1].Clear();
  }
  // False when key repeats one of the object open at depth.
  bool Add(std::string_view key, std::string_view text, std::size_t depth) {
    return keys_[depth - 1].Add(key, text);
  }

 private:
  std::deque<SeenKeys> keys_;
};

// The lines frame of a reading that writes one value, or only checks.
struct NoLines {
  static constexpr bool Split() { return false; }
  void Start(Tokenizer&, detail::Writer&, char*&) {}
  void Begin(detail::Writer&, char*&) {}
  void End(detail::Writer&, char*&) {}
  void Finish(detail::Writer&, char*&) {}
};

// The lines frame of a reading that writes JSON lines: the items of a
// top-level array each on a line, any other value as one. Split, the
// top-level array whose items are the lines is the bottom of the stack,
// and its own brackets and commas are not written.
class JsonLines {
 public:
  explicit JsonLines(const LineFrame& frame) : frame_(frame) {}
  bool Split() const { return split_; }
  void Start(Tokenizer& tz, detail::Writer& w, char*& p) {
    split_ = tz.PeekByte() == '[';
    if (!split_) Begin(w, p);
  }
  void Begin(detail::Writer& w, char*& p) { Put(w, p, frame_.before); }
  void End(detail::Writer& w, char*& p) {
    Put(w, p, frame_.after(++line_));
    p = w.Cut(p);
  }
  void Finish(detail::Writer& w, char*& p) {
    if (!split_) End(w, p);
  }

 private:
  const LineFrame& frame_;
  bool split_ = false;
  std::size_t line_ = 0;
};

// One reading of the text. Writing, it writes at the cursor p of w, which
// hands what it holds on in pieces if it was told to (cut just before a line
// break between two tokens or, writing lines, just after a line or before a
// comma between two tokens); not writing, it only checks the text, and
// nothing that can fail is left for the writing reading. Keys checks the
// keys (AnyKeys, RepeatedKeys: a repeated key is refused or declined as the
// options say); Frame is the lines frame the text is written in (NoLines,
// JsonLines).
template <bool kWrite, class Keys, class Frame>
class Walk {
 public:
  Walk(std::string_view text, const ParseOptions& parse, const WriteOptions& write,
       std::size_t base, detail::Writer& w, char*& p, Frame frame = Frame())
      : text_(text),
        tz_(text, TokenizerOptions{parse.require_utf8, parse.max_depth}),
        parse_(parse),
        write_(write),
        base_(base),
        w_(w),
        p_(p),
        frame_(std::move(frame)) {}

  Result<Reformatted> Run() {
    if constexpr (kWrite) frame_.Start(tz_, w_, p_);
    do {
      if (Status s = tz_.Need(tok_); !s) return Fail(s.error());
      if (tok_.kind == TokenKind::EndArray || tok_.kind == TokenKind::EndObject) {
        Close();
      } else if (tok_.kind == TokenKind::Key) {
        if (!keys_.Add(tok_.text, text_, stack_.size())) {
          if (parse_.duplicates == Duplicates::Refuse) {
            return Fail(DuplicateKeyError(tok_.text, tok_.offset));
          }
          return Reformatted::Declined;
        }
        WriteKey(tok_.text);
      } else {
        Value();
      }
    } while (!stack_.empty());

    if (!parse_.allow_trailing) {
      if (Status s = tz_.ExpectEnd(); !s) return Fail(s.error());
    }
    if constexpr (kWrite) frame_.Finish(w_, p_);
    return Reformatted::Written;
  }

  // Writes a text that the quick walk found sound, walking it the same way:
  // nothing can stop it.
  void RunQuickly()
    requires kWrite
  {
    frame_.Start(tz_, w_, p_);
    const int first = tz_.PeekByte();
    if (AsTheyStand() && !frame_.Split() && (first == '{' || first == '[')) {
      CopyCompact(tz_.Offset());
    } else {
      (void)detail::DirectWalk<Walk>(text_, parse_, *this).Run();
    }
    frame_.Finish(w_, p_);
  }

  // The steps of the quick walk (detail::DirectWalk), writing as Run does.
  // A line of the split array ends as the next begins, or as the array
  // closes.
  [[gnu::always_inline]] std::size_t Depth() const { return stack_.size(); }
  [[gnu::always_inline]] bool InObject() const { return stack_.back().object; }
  [[gnu::always_inline]] void String(std::string_view text) { p_ = w_.Filtered(p_, text); }
  [[gnu::always_inline]] void Number(std::string_view text) { p_ = w_.Number(p_, text); }
  [[gnu::always_inline]] void Bool(bool b) {
    if (b) {
      Add("true");
    } else {
      Add("false");
    }
  }
  [[gnu::always_inline]] void Null() { Add("null"); }
  [[gnu::always_inline]] void Empty(bool object) {
    if (!(frame_.Split() && stack_.empty())) Add(object ? "{}" : "[]");
  }
  [[gnu::always_inline]] void Open(bool object) { Opened(object); }
  [[gnu::always_inline]] void Item() {
    if (AtLines()) {
      LineBreak();
    } else {
      Next();
    }
  }
  [[gnu::always_inline]] detail::Member Key(std::string_view key) {
    WriteKey(key);
    return detail::Member::Read;
  }
  [[gnu::always_inline]] void Close(bool) {
    if (frame_.Split() && stack_.size() == 1) {
      if (!stack_.back().empty) frame_.End(w_, p_);
      stack_.pop_back();
      return;
    }
    Closed();
  }
  [[gnu::always_inline]] void Integers(const Tokenizer& tz, std::size_t& at) {
    if (AtLines()) {
      for (std::string_view n; tz.NextIntegerItemAt(at, n);) {
        LineBreak();
        p_ = w_.Number(p_, n);
      }
      return;
    }
    const std::size_t from = at;
    if (tz.SkipIntegerItemsAt(at) > 0) Integers(text_.substr(from, at - from), base_ + Depth());
  }
  [[gnu::always_inline]] void Empties(const Tokenizer& tz, std::size_t& at) {
    char open = 0;
    if (AtLines()) {
      while (tz.NextEmptyItemAt(at, Depth(), open)) {
        LineBreak();
        Add(open == '{' ? "{}" : "[]");
      }
      return;
    }
    for (;;) {
      const std::size_t from = at;
      if (AsTheyStand() && tz.SkipCompactEmptyItemsAt(at, Depth()) > 0) {
        p_ = w_.CompactItems(p_, text_.substr(from, at - from));
      } else if (tz.NextEmptyItemAt(at, Depth(), open)) {
        p_ = w_.Newline(p_, base_ + Depth(), true);
        Add(open == '{' ? "{}" : "[]");
      } else {
        break;
      }
    }
  }

 private:
  struct Container {
    bool object;
    bool empty;
  };

  // Put, written out: most pieces are literals whose copy the compiler cuts
  // to their length, which a call of Put would hide.
  void Add(std::string_view piece) {
    if constexpr (kWrite) {
      p_ = detail::Writer::Copy(w_.Need(p_, piece.size()), piece.data(), piece.size());
    }
  }
  // The comma and line before the next item of the innermost array or
  // member of the innermost object.
  void Next() {
    Container& o = stack_.back();
    if constexpr (kWrite) p_ = w_.Newline(p_, base_ + stack_.size(), !o.empty);
    o.empty = false;
  }
  // Whether the innermost open container is the split array.
  bool AtLines() const { return frame_.Split() && stack_.size() == 1; }

  // A member's key and its colon.
  void WriteKey(std::string_view key) {
    Next();
    if constexpr (kWrite) p_ = w_.Filtered(p_, key);
    Add(write_.indent > 0 ? ": " : ":");
  }
  // The end of the line of the split array's item before, if any, and the
  // start of the next.
  void LineBreak() {
    if constexpr (kWrite) {
      Container& o = stack_.back();
      if (!o.empty) frame_.End(w_, p_);
      o.empty = false;
      frame_.Begin(w_, p_);
    }
  }

  // The end of an array or object.
  void Close() {
    if (frame_.Split() && stack_.size() == 1) {  // the split array's own
      stack_.pop_back();
      return;
    }
    Closed();
    ItemDone();
  }
  // The end of an array or object that is not the split array.
  void Closed() {
    const Container o = stack_.back();
    stack_.pop_back();
    if constexpr (kWrite) {
      if (!o.empty) p_ = w_.Newline(p_, base_ + stack_.size(), false);
    }
    Add(o.object ? "}" : "]");
  }
  // The start of an array or object.
  void Opened(bool object) {
    if (!(frame_.Split() && stack_.empty())) Add(object ? "{" : "[");
    stack_.push_back(Container{object, true});
    if (object) keys_.Opened(stack_.size());
  }

  // A value, or the start of an array or object.
  void Value() {
    if (AtLines()) {
      if constexpr (kWrite) frame_.Begin(w_, p_);
    } else if (!stack_.empty() && !stack_.back().object) {
      Next();
    }
    switch (tok_.kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject:
        Opened(tok_.kind == TokenKind::BeginObject);
        return;
      case TokenKind::String:
        if constexpr (kWrite) p_ = w_.Filtered(p_, tok_.text);
        break;
      case TokenKind::Number:
        if constexpr (kWrite) p_ = w_.Number(p_, tok_.text);
        break;
      case TokenKind::True:
        Add("true");
        break;
      case TokenKind::False:
        Add("false");
        break;
      default:
        Add("null");
        break;
    }
    ItemDone();
  }

  // After a value: a line ends when it was an item of the split array. The
  // plain integers and the empty arrays and objects that follow in a list,
  // the most frequent items of long lists, are read and written at once.
  void ItemDone() {
    if (AtLines()) {
      if constexpr (kWrite) LineItems();
    } else if (!stack_.empty() && !stack_.back().object) {
      ArrayItems();
    }
  }
  void LineItems() {
    frame_.End(w_, p_);
    std::string_view n;
    char open = 0;
    for (;;) {
      if (tz_.NextIntegerItem(n)) {
        frame_.Begin(w_, p_);
        p_ = w_.Number(p_, n);
      } else if (tz_.NextEmptyItem(open)) {
        frame_.Begin(w_, p_);
        Add(open == '{' ? "{}" : "[]");
      } else {
        break;
      }
      frame_.End(w_, p_);
    }
  }
  void ArrayItems() {
    char open = 0;
    if constexpr (kWrite) {
      const std::size_t level = base_ + stack_.size();
      for (;;) {
        const std::size_t from = tz_.Offset();
        if (tz_.SkipIntegerItems() > 0) {
          Integers(text_.substr(from, tz_.Offset() - from), level);
        } else if (AsTheyStand() && tz_.SkipCompactEmptyItems() > 0) {
          p_ = w_.CompactItems(p_, text_.substr(from, tz_.Offset() - from));
        } else if (tz_.NextEmptyItem(open)) {
          p_ = w_.Newline(p_, level, true);
          Add(open == '{' ? "{}" : "[]");
        } else {
          break;
        }
      }
    } else {
      while (tz_.SkipCompactEmptyItems() > 0 || tz_.NextEmptyItem(open) ||
             tz_.SkipIntegerItems() > 0) {
      }
    }
  }

  // Writes compact the array or object that starts at i, as the walks
  // write it: as it stands in the text but for the whitespace between its
  // tokens, the strings written otherwise than they stand (an escape, a
  // byte above 0x7F, what the HTML escape or the filter changes) and the
  // numbers the filter rewrites. Those are written as the walks write them,
  // the rest is copied in runs, cut before the commas where the walks cut.
  void CopyCompact(std::size_t i) {
    const char* s = text_.data();
    std::size_t run = i;  // where the bytes not yet written begin
    std::size_t depth = 0;
    for (;;) {
      switch (s[i]) {
        case '"':
          i = CopyString(i, run);
          break;
        case '{':
        case '[':
          ++depth;
          ++i;
          break;
        case '}':
        case ']':
          ++i;
          if (--depth == 0) {
            Flush(run, i);
            return;
          }
          break;
        case ',':
          if (std::size_t end = ItemsAsTheyStand(i, depth); end != i) {
            Flush(run, i);
            p_ = w_.CompactItems(p_, text_.substr(i, end - i));
            i = run = end;
          } else {
            if (w_.CutDue(p_, i - run)) {
              Flush(run, i);
              p_ = w_.Cut(p_);
            }
            ++i;
          }
          break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          Flush(run, i);
          while (i < text_.size() && Tokenizer::Space(static_cast<unsigned char>(s[i]))) ++i;
          run = i;
          break;
        case 't':  // true and null, whole: the text was found sound
        case 'n':
          i += 4;
          break;
        case 'f':
          i += 5;
          break;
        default:  // a number or a colon
          i = s[i] == '-' || (s[i] >= '0' && s[i] <= '9') ? CopyNumber(i, run) : i + 1;
          break;
      }
    }
  }
  // From the comma at i in a list open at depth, the end of the run of
  // plain integers or of compact empty items that follows and stands as
  // written, passed at once; i when none does.
  std::size_t ItemsAsTheyStand(std::size_t i, std::size_t depth) const {
    std::size_t end = i;
    if (tz_.SkipIntegerItemsAt(end) > 0) {
      return CompactIntegers(text_.substr(i, end - i), w_.FilterFrom()) ? end : i;
    }
    tz_.SkipCompactEmptyItemsAt(end, depth);
    return end;
  }
  // Writes the bytes of the text from run to `to` as they stand.
  void Flush(std::size_t& run, std::size_t to) {
    p_ = detail::Writer::Copy(w_.Need(p_, to - run), text_.data() + run, to - run);
    run = to;
  }
  // The string whose opening quote is at i, in the run when it stands as
  // written; where it ends.
  std::size_t CopyString(std::size_t i, std::size_t& run) {
    const std::size_t end = write_.escape_html ? PlainString<true>(i) : PlainString<false>(i);
    if (end == 0) {
      Flush(run, i);
      std::string_view decoded;
      (void)tz_.StringAt(i, decoded);
      p_ = w_.Filtered(p_, decoded);
      run = i;
      return i;
    }
    if (auto rewritten = w_.Rewritten(text_.substr(i + 1, end - i - 2))) {
      Flush(run, i);
      p_ = w_.Quoted(p_, *rewritten);
      run = end;
    }
    return end;
  }
  // The number that starts at i, in the run when the filter cannot rewrite
  // it; where it ends.
  std::size_t CopyNumber(std::size_t i, std::size_t& run) {
    std::size_t end = i + 1;
    while (end < text_.size() && NumberByte(text_[end])) ++end;
    if (end - i >= w_.FilterFrom()) {
      Flush(run, i);
      p_ = w_.Number(p_, text_.substr(i, end - i));
      run = end;
    }
    return end;
  }
  static bool NumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
  }
  // Where the string whose opening quote is at `at` ends (after its closing
  // quote) when it is written as it stands: plain bytes alone, none that
  // the writer escapes; 0 otherwise.
  template <bool html>
  std::size_t PlainString(std::size_t at) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    std::size_t i = at + 1;
    while (n - i >= 8) {
      const std::size_t plain = detail::FirstSpecial<html>(s + i);
      i += plain;
      if (plain < 8) break;
    }
    const auto& cls = html ? detail::kHtmlClass : detail::kPlainClass;
    while (i < n && !cls[s[i]]) ++i;
    return i < n && s[i] == '"' ? i + 1 : 0;
  }

  // Whether the items are written compact as they stand in the text.
  bool AsTheyStand() const { return write_.indent <= 0; }

  // A run of plain integer items, from the end of the item before them to
  // the end of the last: copied as it stands when it is compact and none of
  // its integers is long enough for the filter, written one by one
  // otherwise.
  void Integers(std::string_view run, std::size_t level) {
    if (AsTheyStand() && CompactIntegers(run, w_.FilterFrom())) {
      p_ = w_.CompactItems(p_, run);
      return;
    }
    for (std::size_t i = 0; i < run.size();) {
      while (run[i] != ',') ++i;  // whitespace before it
      ++i;
      while (Tokenizer::Space(static_cast<unsigned char>(run[i]))) ++i;
      const std::size_t from = i;
      while (i < run.size() && run[i] >= '0' && run[i] <= '9') ++i;
      p_ = w_.Number(w_.Newline(p_, level, true), run.substr(from, i - from));
    }
  }
  // Whether a run of integer items has no whitespace and no integer of
  // `longest` digits or more.
  static bool CompactIntegers(std::string_view run, std::size_t longest) {
    std::size_t digits = 0;
    for (const char c : run) {
      if (c == ',') {
        digits = 0;
      } else if (c < '0' || ++digits >= longest) {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  Tokenizer tz_;
  const ParseOptions& parse_;
  const WriteOptions& write_;
  std::size_t base_;
  detail::Writer& w_;
  char*& p_;
  Frame frame_;
  Keys keys_;
  std::vector<Container> stack_;
  Token tok_;
};

// The steps of the quick check of a text (detail::DirectWalk): the
// containers open and the keys Keys looks for; nothing is built, and the
// runs of plain integers and empty items are passed at once.
template <class Keys>
class QuickCheck {
 public:
  explicit QuickCheck(std::string_view text) : text_(text) {}

  [[gnu::always_inline]] std::size_t Depth() const { return open_.size(); }
  [[gnu::always_inline]] bool InObject() const { return open_.back() != 0; }
  [[gnu::always_inline]] void String(std::string_view) {}
  [[gnu::always_inline]] void Number(std::string_view) {}
  [[gnu::always_inline]] void Bool(bool) {}
  [[gnu::always_inline]] void Null() {}
  [[gnu::always_inline]] void Empty(bool) {}
  [[gnu::always_inline]] void Open(bool object) {
    open_.push_back(object ? 1 : 0);
    if (object) keys_.Opened(open_.size());
  }
  [[gnu::always_inline]] void Item() {}
  [[gnu::always_inline]] detail::Member Key(std::string_view key) {
    return keys_.Add(key, text_, open_.size()) ? detail::Member::Read : detail::Member::Refused;
  }
  [[gnu::always_inline]] void Close(bool) { open_.pop_back(); }
  [[gnu::always_inline]] void Integers(const Tokenizer& tz, std::size_t& at) {
    tz.SkipIntegerItemsAt(at);
  }
  [[gnu::always_inline]] void Empties(const Tokenizer& tz, std::size_t& at) {
    char open = 0;
    while (tz.SkipCompactEmptyItemsAt(at, open_.size()) > 0 ||
           tz.NextEmptyItemAt(at, open_.size(), open)) {
    }
  }

 private:
  std::string_view text_;
  std::vector<uint8_t> open_;  // of each container open, whether it is an object
  Keys keys_;
};

template <class Keys>
bool WalkQuickly(std::string_view text, const ParseOptions& parse) {
  QuickCheck<Keys> steps(text);
  return detail::DirectWalk<QuickCheck<Keys>>(text, parse, steps).Run();
}

// Writes a text already read and found sound: no key repeats, no error can
// come.
// Written the way it was found sound: quickly, or token by token.
template <class Frame>
void WriteChecked(std::string_view text, const ParseOptions& parse, const WriteOptions& write,
                  std::size_t base, detail::Writer& w, char*& p, bool quick,
                  Frame frame = Frame()) {
  Walk<true, AnyKeys, Frame> walk(text, parse, write, base, w, p, std::move(frame));
  if (quick) {
    walk.RunQuickly();
  } else {
    (void)walk.Run();
  }
}

// The first reading of a text: its size, its grammar and its depth, and
// the keys the options refuse or decline when repeated; quickly, and where
// the quick walk stops token by token, which gives the error; quick says
// which.
Result<Reformatted> Check(std::string_view text, const ParseOptions& parse, bool& quick) {
  if (Status s = CheckInputSize(text, parse); !s) return Fail(s.error());
  quick = detail::CheckQuickly(text, parse);
  if (quick) return Reformatted::Written;
  return detail::CheckByTokens(text, parse);
}

// Reads the text once to check it, then writes it: nothing is handed on
// unless the whole text is sound.
Result<Reformatted> Reformat(std::string_view text, const ParseOptions& parse,
                             const WriteOptions& write, std::size_t base, std::size_t piece_bytes,
                             const PieceWriter& put, const LineFrame* lines) {
  if (Status s = CheckInputSize(text, parse); !s) return Fail(s.error());
  if (write.sort_keys) return Reformatted::Declined;
  bool quick = false;
  auto checked = Check(text, parse, quick);
  if (!checked || *checked != Reformatted::Written) return checked;
  std::string piece;
  piece.reserve(std::min(piece_bytes, text.size() * 2) + 4096);
  detail::Writer w(piece, write);
  w.Pieces(piece_bytes, &put, lines != nullptr);
  char* p = w.Start();
  if (lines != nullptr) {
    WriteChecked(text, parse, write, base, w, p, quick, JsonLines(*lines));
  } else {
    WriteChecked<NoLines>(text, parse, write, base, w, p, quick);
  }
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
  std::vector<uint8_t> quick(texts.size());  // of each text, whether it was checked quickly
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool q = false;
    auto checked = Check(texts[i], parse, q);
    if (!checked || *checked != Reformatted::Written) return checked;
    quick[i] = q ? 1 : 0;
    total += texts[i].size();
  }
  std::string piece;
  piece.reserve(std::min(piece_bytes, total * 2) + 4096);
  detail::Writer w(piece, write);
  w.Pieces(piece_bytes, &put, lines != nullptr);
  char* p = w.Start();
  auto add = [&](std::string_view s) { Put(w, p, s); };
  if (lines != nullptr) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      add(lines->before);
      WriteChecked<NoLines>(texts[i], parse, write, 0, w, p, quick[i] != 0);
      add(lines->after(i + 1));
      p = w.Cut(p);
    }
  } else if (texts.empty()) {
    add("[]");
  } else {
    add("[");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      p = w.Newline(p, base + 1, i != 0);
      WriteChecked<NoLines>(texts[i], parse, write, base + 1, w, p, quick[i] != 0);
    }
    p = w.Newline(p, base, false);
    add("]");
  }
  return w.Finish(p) ? Reformatted::Written : Reformatted::Stopped;
}

}  // namespace

bool detail::CheckQuickly(std::string_view text, const ParseOptions& parse) {
  if (parse.max_bytes != 0 && text.size() > parse.max_bytes) return false;
  if (parse.duplicates != Duplicates::Keep) return WalkQuickly<RepeatedKeys>(text, parse);
  return WalkQuickly<AnyKeys>(text, parse);
}

Result<Reformatted> detail::CheckByTokens(std::string_view text, const ParseOptions& parse) {
  if (Status s = CheckInputSize(text, parse); !s) return Fail(s.error());
  const WriteOptions write;
  std::string none;
  detail::Writer w(none, write);
  char* p = w.Start();
  if (parse.duplicates != Duplicates::Keep) {
    return Walk<false, RepeatedKeys, NoLines>(text, parse, write, 0, w, p).Run();
  }
  return Walk<false, AnyKeys, NoLines>(text, parse, write, 0, w, p).Run();
}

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
