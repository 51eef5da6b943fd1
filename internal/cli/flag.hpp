// Typed command-line options ("flags") and the sets that hold them.
//
// A flag has a long name, an optional one-letter short name, a type, a
// default, a usage text and a "changed" state. Values are written either into
// a variable the caller binds, or into storage the flag owns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cli/candidates.hpp"
#include "internal/cli/duration.hpp"

namespace quinda::cli {

enum class FlagType {
  kBool,
  kString,
  kInt,
  kInt64,
  kUint,
  kUint64,
  kDuration,
  kStringSlice,
  kStringArray
};

// The type's name as help texts and errors show it: "bool", "string", "int",
// "int64", "uint", "uint64", "duration", "stringSlice", "stringArray".
std::string_view FlagTypeName(FlagType type);

// The text value of one flag. Implemented per type in flag.cpp.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one occurrence of the flag's value; slices and arrays append (the
  // first occurrence replaces the default).
  virtual Status Set(std::string_view text) = 0;
  // The current value as help shows it ("30s", "[a,b]", "auto").
  virtual std::string String() const = 0;
  virtual FlagType Type() const = 0;
  // Restores the default (used when a tree is executed again).
  virtual void Reset() = 0;
};

class Flag {
 public:
  Flag(std::string name, char shorthand, std::string usage, std::unique_ptr<FlagValue> value);

  const std::string& Name() const { return name_; }
  char Shorthand() const { return shorthand_; }  // '\0': none
  const std::string& Usage() const { return usage_; }
  FlagType Type() const { return value_->Type(); }
  std::string_view TypeName() const { return FlagTypeName(Type()); }
  const std::string& DefaultText() const { return default_text_; }

  // True once the command line gave the flag (even with its default value).
  bool Changed() const { return changed_; }
  bool Hidden() const { return hidden_; }
  Flag& SetHidden(bool hidden = true) {
    hidden_ = hidden;
    return *this;
  }
  // A bool that refuses "--name=value": a pure switch.
  bool SwitchOnly() const { return switch_only_; }
  Flag& SetSwitchOnly(bool v = true) {
    switch_only_ = v;
    return *this;
  }
  // Bools take no separate value word: "--verbose" means true.
  bool TakesValue() const { return Type() != FlagType::kBool; }
  // Slices and arrays may be given more than once.
  bool Repeatable() const {
    return Type() == FlagType::kStringSlice || Type() == FlagType::kStringArray;
  }

  // Completes this flag's value; empty means the shell's default.
  const CompletionFunc& Completion() const { return completion_; }
  Flag& SetCompletion(CompletionFunc f) {
    completion_ = std::move(f);
    return *this;
  }

  // Free-form key/value notes for programs that read them.
  std::map<std::string, std::string>& Annotations() { return annotations_; }

  // Parses text into the value and marks the flag changed. The error is the
  // type's own parse error (wrapped into a FlagError by the parser).
  Status Set(std::string_view text);
  void Reset();

  // Typed reads; each gives the zero value when the flag has another type.
  bool GetBool() const;
  std::string GetString() const;
  int GetInt() const;
  int64_t GetInt64() const;
  uint64_t GetUint64() const;
  std::vector<std::string> GetStrings() const;  // slice and array

  FlagValue& Value() { return *value_; }

 private:
  std::string name_;
  char shorthand_;
  std::string usage_;
  std::unique_ptr<FlagValue> value_;
  std::string default_text_;
  bool changed_ = false;
  bool hidden_ = false;
  bool switch_only_ = false;
  CompletionFunc completion_;
  std::map<std::string, std::string> annotations_;
};

// A set of flags with unique long and short names. Defining a name twice is a
// programming error and aborts, as the tree is fixed at build time.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definer writes the default into *target when one is bound, else the
  // flag owns its storage; read it back with Flag::Get*.
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage, bool* target = nullptr);
  Flag& String(std::string name, char shorthand, std::string def, std::string usage,
               std::string* target = nullptr);
  Flag& Int(std::string name, char shorthand, int def, std::string usage, int* target = nullptr);
  Flag& Int64(std::string name, char shorthand, int64_t def, std::string usage,
              int64_t* target = nullptr);
  Flag& Uint(std::string name, char shorthand, unsigned def, std::string usage,
             unsigned* target = nullptr);
  Flag& Uint64(std::string name, char shorthand, uint64_t def, std::string usage,
               uint64_t* target = nullptr);
  Flag& DurationFlag(std::string name, char shorthand, Duration def, std::string usage,
                     Duration* target = nullptr);
  // Comma-separated values, also over several occurrences: "--tag a,b --tag c".
  Flag& StringSlice(std::string name, char shorthand, std::vector<std::string> def,
                    std::string usage, std::vector<std::string>* target = nullptr);
  // One value per occurrence, commas kept: "--header 'a: b,c' --header d".
  Flag& StringArray(std::string name, char shorthand, std::vector<std::string> def,
                    std::string usage, std::vector<std::string>* target = nullptr);

  Flag& Add(std::unique_ptr<Flag> flag);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand) const;
  // Every flag, sorted by long name.
  std::vector<Flag*> All() const;
  bool Empty() const { return flags_.empty(); }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Kinds of command-line option error, so a handler can word each one.
enum class FlagErrorKind {
  kNeedsValue,        // "--output" given last, or "-o" with nothing after it
  kInvalidValue,      // the value does not parse as the flag's type
  kUnknownFlag,       // "--bogus"
  kUnknownShorthand,  // "-x"
  kValueNotAllowed,   // "--switch=yes" on a flag that takes no value
  kBadSyntax,         // "---x", "--=x"
};

// An option error. Name() is the flag's long name when the flag is known (also
// when the user typed its short form); for an unknown flag the name typed, for
// an unknown one-letter option the letter. Typed() is the word as typed.
class FlagError final : public WrappedNode {
 public:
  FlagError(FlagErrorKind kind, std::string name, std::string typed, std::string type_name,
            std::string value, Error cause = Error());
  FlagErrorKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  const std::string& Typed() const { return typed_; }
  const std::string& TypeName() const { return type_name_; }  // empty for unknown flags
  const std::string& Value() const { return value_; }
  std::string Text() const override;

 private:
  FlagErrorKind kind_;
  std::string name_, typed_, type_name_, value_;
};

// The "help requested" error: --help or -h was given. The parser answers it
// by printing the command's help and succeeding.
const Error& HelpRequested();

}  // namespace quinda::cli
