/*
 * Holds options with typed values and turns their text into those values. Each FlagSet adder wraps
 * a TypedValue in a Flag and passes it to Add, which checks the names. Text then goes from
 * Flag::Set to TypedValue::Set, through the parser for its type, into the caller's variable or the
 * value's own storage; a parse error comes back the same way and leaves the stored value alone.
 * The getters read the storage by type. FlagError carries the details of a failed parse and words
 * its message by kind.
 */
#include "internal/cli/flag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "internal/base/defect.hpp"

namespace quinda::cli {
namespace {

Error SyntaxError(std::string_view fn, std::string_view text) {
  return Error::Msg(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", fn, text));
}

Error RangeError(std::string_view fn, std::string_view text) {
  return Error::Msg(fmt::format("strconv.{}: parsing \"{}\": value out of range", fn, text));
}

// Reads an unsigned magnitude with the usual prefixes (0x, 0o, 0b, a leading
// 0 for octal) and underscores between digits. overflow is set past 2^64-1.
bool ReadMagnitude(std::string_view s, uint64_t& out, bool& overflow) {
  // Fails only on bad syntax. Too large a number returns true with overflow set and a meaningless
  // value in out, so callers must test overflow before they use it.
  overflow = false;
  if (s.empty()) return false;
  unsigned base = 10;
  bool prefixed = false;
  // A single "0" skips this and stays decimal. "0755" is read in base 8 as 7*64 + 5*8 + 5 = 493,
  // and "08" fails, since 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;  // "0755"
  }
  if (prefixed) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t v = 0;
  bool have_digit = false;
  char prev = prefixed ? '_' : '\0';  // "0x_1f" is allowed, as in Go
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore needs a digit before it, except right after a prefix: "0x_1f" is 31, while
      // "1__0" and "_1" are refused, and so is "1_" after the loop.
      if (prev == '_' && !(i == 0 && prefixed)) return false;
      if (!prefixed && !have_digit) return false;
      prev = '_';
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else
      return false;
    if (d >= base) return false;
    // Tests v * base + d against the maximum without computing it, as the product would wrap. In
    // base 10 with v = 1844674407370955161, digit 5 still fits and digit 6 doesn't. The scan goes
    // on after an overflow, so a bad character further on is reported as a syntax error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
    have_digit = true;
    prev = c;
  }
  if (prev == '_') return false;
  if (!have_digit) return false;
  out = v;
  return true;
}

Result<int64_t> ParseSigned(std::string_view text, int64_t min, int64_t max) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  bool overflow = false;
  if (!ReadMagnitude(s, mag, overflow)) return Fail(SyntaxError("ParseInt", text));
  if (overflow) return Fail(RangeError("ParseInt", text));
  if (negative) {
    if (mag == 0) return int64_t{0};
    // The size of min, which must be negative. -min itself overflows for the smallest int64_t, so
    // 1 is added first and given back in unsigned arithmetic: for a 32-bit int, -(-2147483648 + 1)
    // + 1 = 2147483648.
    uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    if (mag > limit) return Fail(RangeError("ParseInt", text));
    // Returned directly, because this magnitude may not fit in int64_t for the negation below.
    if (mag == limit) return min;
    return -static_cast<int64_t>(mag);
  }
  if (mag > static_cast<uint64_t>(max)) return Fail(RangeError("ParseInt", text));
  return static_cast<int64_t>(mag);
}

Result<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  uint64_t mag = 0;
  bool overflow = false;
  // No sign is stripped, so "-1" and also "+1" are syntax errors.
  if (!ReadMagnitude(text, mag, overflow)) return Fail(SyntaxError("ParseUint", text));
  if (overflow || mag > max) return Fail(RangeError("ParseUint", text));
  return mag;
}

Result<bool> ParseBool(std::string_view s) {
  // Exact spellings only: "yes", "tRUE" and an empty text are errors.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(SyntaxError("ParseBool", s));
}

// Comma-separated fields; a field in double quotes may hold commas, and ""
// inside it is one quote.
Result<std::vector<std::string>> ReadCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text means no fields, but a trailing comma adds an empty one: "a," gives "a" and "".
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '"') {
          // Inside quotes a doubled quote is one character and a single one ends the field:
          // "a""b,c",d gives the two fields a"b,c and d.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += s[i++];
      }
      if (!closed || (i < s.size() && s[i] != ',')) {
        return Fail(Error::Msg(fmt::format("parse error: bare or unclosed quote in \"{}\"", s)));
      }
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"') {
          return Fail(
              Error::Msg(fmt::format("parse error: bare \" in non-quoted field in \"{}\"", s)));
        }
        field += s[i++];
      }
    }
    out.push_back(std::move(field));
    if (i >= s.size()) break;
    ++i;  // the comma
  }
  return out;
}

std::string WriteCSV(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& v = values[i];
    // Quotes what ReadCSV would otherwise split or refuse, and also line breaks and leading
    // blanks. The values a,b and c become "a,b",c.
    bool quote = v.find_first_of(",\"\r\n") != std::string::npos ||
                 (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
    if (!quote) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// One typed value: bound to the caller's variable or to its own storage.
template <class T, FlagType kType>
class TypedValue final : public FlagValue {
 public:
  // The default is written at once, so a bound variable loses what it held before. target must
  // outlive the object. Without one, target_ points at own_ inside this very object, so a copy
  // would point back at the original's storage.
  TypedValue(T def, T* target) : def_(def), target_(target ? target : &own_) { *target_ = def; }

  // Only the branch for kType is compiled. Parsers run before the target is written, so bad text
  // leaves the old value.
  Status Set(std::string_view text) override {
    if constexpr (kType == FlagType::kBool) {
      auto v = ParseBool(text);
      if (!v) return Fail(v.error());
      *target_ = *v;
    } else if constexpr (kType == FlagType::kString) {
      *target_ = std::string(text);
    } else if constexpr (kType == FlagType::kInt || kType == FlagType::kInt64) {
      auto v = ParseSigned(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!v) return Fail(v.error());
      *target_ = static_cast<T>(*v);
    } else if constexpr (kType == FlagType::kUint || kType == FlagType::kUint64) {
      auto v = ParseUnsigned(text, std::numeric_limits<T>::max());
      if (!v) return Fail(v.error());
      *target_ = static_cast<T>(*v);
    } else if constexpr (kType == FlagType::kDuration) {
      auto v = ParseDuration(text);
      if (!v) return Fail(v.error());
      *target_ = *v;
    } else if constexpr (kType == FlagType::kStringSlice) {
      auto v = ReadCSV(text);
      if (!v) return Fail(v.error());
      // The first text replaces the default and later ones add to it: with default x, the texts
      // "a,b" and "c" give a, b, c.
      if (!appended_) target_->clear();
      target_->insert(target_->end(), v->begin(), v->end());
      appended_ = true;
    } else {
      static_assert(kType == FlagType::kStringArray);
      if (!appended_) target_->clear();
      // Not split at commas, unlike a slice: "a,b" is one element.
      target_->emplace_back(text);
      appended_ = true;
    }
    return {};
  }

  std::string String() const override {
    if constexpr (kType == FlagType::kBool) {
      return *target_ ? "true" : "false";
    } else if constexpr (kType == FlagType::kString) {
      return *target_;
    } else if constexpr (kType == FlagType::kDuration) {
      return FormatDuration(*target_);
    } else if constexpr (kType == FlagType::kStringSlice || kType == FlagType::kStringArray) {
      // Appended: GCC 12 at -O3 flags "[" + string with a false -Wrestrict.
      return std::string("[").append(WriteCSV(*target_)).append("]");
    } else {
      return fmt::format("{}", *target_);
    }
  }

  FlagType Type() const override { return kType; }

  void Reset() override {
    *target_ = def_;
    // Without it the next Set would add to the default instead of replacing it.
    appended_ = false;
  }

  const T& Get() const { return *target_; }

 private:
  T def_;
  T own_{};
  T* target_;
  bool appended_ = false;
};

using BoolValue = TypedValue<bool, FlagType::kBool>;
using StringValue = TypedValue<std::string, FlagType::kString>;
using IntValue = TypedValue<int, FlagType::kInt>;
using Int64Value = TypedValue<int64_t, FlagType::kInt64>;
using UintValue = TypedValue<unsigned, FlagType::kUint>;
using Uint64Value = TypedValue<uint64_t, FlagType::kUint64>;
using DurationValue = TypedValue<Duration, FlagType::kDuration>;
using SliceValue = TypedValue<std::vector<std::string>, FlagType::kStringSlice>;
using ArrayValue = TypedValue<std::vector<std::string>, FlagType::kStringArray>;

template <class V>
auto GetAs(const FlagValue& v) -> std::remove_cvref_t<decltype(std::declval<V>().Get())> {
  // A getter that doesn't match the flag's exact type gives false, 0 or an empty value instead of
  // failing; GetInt64 on an int flag returns 0.
  if (auto* t = dynamic_cast<const V*>(&v)) return t->Get();
  return {};
}

}  // namespace

std::string_view FlagTypeName(FlagType type) {
  switch (type) {
    case FlagType::kBool:
      return "bool";
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kInt64:
      return "int64";
    case FlagType::kUint:
      return "uint";
    case FlagType::kUint64:
      return "uint64";
    case FlagType::kDuration:
      return "duration";
    case FlagType::kStringSlice:
      return "stringSlice";
    case FlagType::kStringArray:
      return "stringArray";
  }
  return "unknown";
}

// default_text_ is read from the member value_, as the parameter has been moved from, so value_
// must be declared before it in the class. The text is taken before any Set and so shows the
// default.
Flag::Flag(std::string name, char shorthand, std::string usage, std::unique_ptr<FlagValue> value)
    : name_(std::move(name)),
      shorthand_(shorthand),
      usage_(std::move(usage)),
      value_(std::move(value)),
      default_text_(value_->String()) {}

Status Flag::Set(std::string_view text) {
  Status s = value_->Set(text);
  // Set on success only, and also when the text equals the default.
  if (s) changed_ = true;
  return s;
}

void Flag::Reset() {
  value_->Reset();
  changed_ = false;
}

bool Flag::GetBool() const {
  return GetAs<BoolValue>(*value_);
}
std::string Flag::GetString() const {
  return GetAs<StringValue>(*value_);
}
int Flag::GetInt() const {
  return GetAs<IntValue>(*value_);
}
int64_t Flag::GetInt64() const {
  return GetAs<Int64Value>(*value_);
}
uint64_t Flag::GetUint64() const {
  return GetAs<Uint64Value>(*value_);
}
std::vector<std::string> Flag::GetStrings() const {
  if (Type() == FlagType::kStringArray) return GetAs<ArrayValue>(*value_);
  return GetAs<SliceValue>(*value_);
}

Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  // A name with '=' could never be matched, since ParseLongOption cuts at the first one, and a
  // leading '-' is refused there too. '\0' means no short letter, so many flags may have it. Only
  // this set is searched for duplicates; the same name in another command's set passes.
  if (flag->Name().empty() || flag->Name()[0] == '-' ||
      flag->Name().find('=') != std::string::npos || Lookup(flag->Name()) != nullptr ||
      (flag->Shorthand() != '\0' && (flag->Shorthand() == '-' || flag->Shorthand() == '=' ||
                                     LookupShort(flag->Shorthand()) != nullptr))) {
    Defect("flag --" + flag->Name() + " (or its short name) is badly named or defined twice");
  }
  flags_.push_back(std::move(flag));
  // The Flag sits behind its own pointer, so the reference stays valid when flags_ grows.
  return *flags_.back();
}

// As with the other adders, a null target leaves the value in the flag itself, to be read by a
// getter.
Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage, bool* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<BoolValue>(def, target)));
}
Flag& FlagSet::String(std::string name, char shorthand, std::string def, std::string usage,
                      std::string* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<StringValue>(std::move(def), target)));
}
Flag& FlagSet::Int(std::string name, char shorthand, int def, std::string usage, int* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<IntValue>(def, target)));
}
Flag& FlagSet::Int64(std::string name, char shorthand, int64_t def, std::string usage,
                     int64_t* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<Int64Value>(def, target)));
}
Flag& FlagSet::Uint(std::string name, char shorthand, unsigned def, std::string usage,
                    unsigned* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<UintValue>(def, target)));
}
Flag& FlagSet::Uint64(std::string name, char shorthand, uint64_t def, std::string usage,
                      uint64_t* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<Uint64Value>(def, target)));
}
Flag& FlagSet::DurationFlag(std::string name, char shorthand, Duration def, std::string usage,
                            Duration* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<DurationValue>(def, target)));
}
Flag& FlagSet::StringSlice(std::string name, char shorthand, std::vector<std::string> def,
                           std::string usage, std::vector<std::string>* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<SliceValue>(std::move(def), target)));
}
Flag& FlagSet::StringArray(std::string name, char shorthand, std::vector<std::string> def,
                           std::string usage, std::vector<std::string>* target) {
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage),
                                    std::make_unique<ArrayValue>(std::move(def), target)));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char shorthand) const {
  // Without this, '\0' would match the first flag that has no short letter.
  if (shorthand == '\0') return nullptr;
  for (const auto& f : flags_) {
    if (f->Shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  // Sorts the copy; flags_ keeps the order of definition.
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  return out;
}

FlagError::FlagError(FlagErrorKind kind, std::string name, std::string typed, std::string type_name,
                     std::string value, Error cause)
    : WrappedNode(std::move(cause)),
      kind_(kind),
      name_(std::move(name)),
      typed_(std::move(typed)),
      type_name_(std::move(type_name)),
      value_(std::move(value)) {}

std::string FlagError::Text() const {
  switch (kind_) {
    case FlagErrorKind::kNeedsValue:
      return fmt::format("flag needs an argument: {}", typed_);
    case FlagErrorKind::kInvalidValue:
      // The cause supplies the end of the text, as in: invalid argument "x" for "--limit" flag:
      // strconv.ParseInt: parsing "x": invalid syntax.
      return fmt::format("invalid argument \"{}\" for \"--{}\" flag: {}", value_, name_,
                         cause_ ? cause_.Message() : std::string("invalid value"));
    case FlagErrorKind::kUnknownFlag:
      return fmt::format("unknown flag: {}", typed_);
    case FlagErrorKind::kUnknownShorthand:
      // name_ is the single letter here and typed_ the whole word, so an unknown x in "-vx" is
      // reported as 'x' in -vx.
      return fmt::format("unknown shorthand flag: '{}' in {}", name_, typed_);
    case FlagErrorKind::kValueNotAllowed:
      return fmt::format("flag --{} does not take a value: {}", name_, typed_);
    case FlagErrorKind::kBadSyntax:
      return fmt::format("bad flag syntax: {}", typed_);
  }
  return "flag error";
}

const Error& HelpRequested() {
  // One object, made on first use and shared by every caller, so that Is() compares against the
  // same error each time.
  static const Error e = Error::Msg("help requested");
  return e;
}

}  // namespace quinda::cli
