// The quick walk of a JSON text: the grammar read straight over the bytes,
// leaving to the tokenizer only what a string or a number holds and the
// values that are read past. What the walk meets it hands to its steps (the
// tree of a parse, or the check of a text that is written without one). It
// goes only as far as the text is well formed: at the first byte out of
// place, a key its steps refuse or a depth beyond the limit it stops, and
// the caller reads the text again token by token, which gives the error. A
// text with an error costs two reads; an answer almost never has one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/json/parse.hpp"
#include "internal/json/tokenizer.hpp"

namespace quinda::json::detail {

// What the steps make of a member's key: its value is read, or read past
// unseen, or the key is refused (the walk stops there).
enum class Member : uint8_t { Read, Skipped, Refused };

// The walk. Steps has, all called as the text comes:
//   std::size_t Depth() const;  the containers open
//   bool InObject() const;      whether the innermost one is an object
//   void String(std::string_view), Number(std::string_view), Bool(bool),
//        Null(), Empty(bool object);   a value (Empty: "{}" or "[]")
//   void Open(bool object);     a container with something in it, whose
//                               items (in an array) each come after Item()
//   void Item();
//   Member Key(std::string_view);      a member's key, before its colon
//   void Close(bool object);
//   void Integers(const Tokenizer&, std::size_t& at);  in a list, after a
//   void Empties(const Tokenizer&, std::size_t& at);   number or an empty
//        item ending at at: may read the run of such items that follows
//        (Tokenizer::NextIntegerItemAt, NextEmptyItemAt and their kin),
//        moving at past it.
template <class Steps>
class DirectWalk {
 public:
  DirectWalk(std::string_view text, const ParseOptions& options, Steps& steps)
      : s_(text.data()),
        n_(text.size()),
        options_(options),
        steps_(steps),
        tz_(text, TokenizerOptions{options.require_utf8, options.max_depth}) {}

  // Whether the text was walked whole.
  [[gnu::noinline]] bool Run() {
    std::size_t p = Skip(0);
    for (Step step = Step::Value;;) {
      switch (step) {
        case Step::Value:
          step = ReadValue(p);
          continue;
        case Step::Key:
          step = ReadKey(p);
          continue;
        case Step::After:
          step = AfterValue(p);
          continue;
        case Step::Done:
          return options_.allow_trailing || Skip(p) == n_;
        case Step::Out:
          return false;
      }
    }
  }

 private:
  // What comes next: a value, a key, what follows a value, the end of the
  // text's one value, or a byte out of place.
  enum class Step : uint8_t { Value, Key, After, Done, Out };

  [[gnu::always_inline]] std::size_t Skip(std::size_t p) const {
    while (p < n_ && Tokenizer::Space(static_cast<unsigned char>(s_[p]))) ++p;
    return p;
  }
  [[gnu::always_inline]] bool Spelled(std::size_t p, std::string_view word) const {
    return n_ - p >= word.size() && std::memcmp(s_ + p, word.data(), word.size()) == 0;
  }
  // Whether the value just read is an item of a list.
  [[gnu::always_inline]] bool InList() const { return steps_.Depth() > 0 && !steps_.InObject(); }

  [[gnu::always_inline]] Step ReadValue(std::size_t& p) {
    if (p >= n_) return Step::Out;
    std::string_view text;
    switch (s_[p]) {
      case '"':
        if (!tz_.StringAt(p, text)) return Step::Out;
        steps_.String(text);
        return Step::After;
      case '{':
        return OpenAt(p, true);
      case '[':
        return OpenAt(p, false);
      case 't':
        if (!Literal(p, "true")) return Step::Out;
        steps_.Bool(true);
        return Step::After;
      case 'f':
        if (!Literal(p, "false")) return Step::Out;
        steps_.Bool(false);
        return Step::After;
      case 'n':
        if (!Literal(p, "null")) return Step::Out;
        steps_.Null();
        return Step::After;
      default:
        if (s_[p] != '-' && (s_[p] < '0' || s_[p] > '9')) return Step::Out;
        if (!tz_.NumberAt(p, text)) return Step::Out;
        steps_.Number(text);
        if (InList()) steps_.Integers(tz_, p);
        return Step::After;
    }
  }

  [[gnu::always_inline]] bool Literal(std::size_t& p, std::string_view word) const {
    if (!Spelled(p, word)) return false;
    p += word.size();
    return true;
  }

  // A container opened at p, where an empty one is taken at once.
  [[gnu::always_inline]] Step OpenAt(std::size_t& p, bool object) {
    if (steps_.Depth() >= options_.max_depth) return Step::Out;
    p = Skip(p + 1);
    if (p < n_ && s_[p] == (object ? '}' : ']')) {
      ++p;
      steps_.Empty(object);
      if (InList()) steps_.Empties(tz_, p);
      return Step::After;
    }
    steps_.Open(object);
    if (object) return Step::Key;
    steps_.Item();
    return Step::Value;
  }

  // A key, its colon and the whitespace before its value.
  [[gnu::always_inline]] Step ReadKey(std::size_t& p) {
    std::string_view key;
    if (p >= n_ || s_[p] != '"' || !tz_.StringAt(p, key)) return Step::Out;
    const Member member = steps_.Key(key);
    if (member == Member::Refused) return Step::Out;
    p = Skip(p);
    if (p >= n_ || s_[p] != ':') return Step::Out;
    p = Skip(p + 1);
    if (member == Member::Skipped) {
      return tz_.SkipValueAt(p, steps_.Depth()) ? Step::After : Step::Out;
    }
    return Step::Value;
  }

  // After a value: the comma before the next item or member, or the end of
  // the container, or of the text's one value.
  [[gnu::always_inline]] Step AfterValue(std::size_t& p) {
    if (steps_.Depth() == 0) return Step::Done;
    p = Skip(p);
    if (p >= n_) return Step::Out;
    const char c = s_[p];
    if (steps_.InObject()) {
      if (c == ',') {
        p = Skip(p + 1);
        return Step::Key;
      }
      if (c != '}') return Step::Out;
      ++p;
      steps_.Close(true);
      return Step::After;
    }
    if (c == ',') {
      p = Skip(p + 1);
      steps_.Item();
      return Step::Value;
    }
    if (c != ']') return Step::Out;
    ++p;
    steps_.Close(false);
    return Step::After;
  }

  const char* s_;
  std::size_t n_;
  const ParseOptions& options_;
  Steps& steps_;
  Tokenizer tz_;
};

}  // namespace quinda::json::detail
