// Secret values kept out of what the program writes: the forms in which a
// secret can come back inside a text, their removal from texts and JSON
// values, and the secrets of the credentials this process signs with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.hpp"
#include "internal/json/write.hpp"

namespace quinda::security {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every form in which one of the values may come back inside a text: as
// sent, as SanitizeTerminal shows it, and escaped as inside a JSON text (with
// and without HTML escapes, and once more as JSON inside a JSON string);
// longest first, so that a secret holding another is removed whole. Empty
// values are left out. SecretMask finds each form in any letter case and
// with any of its bytes percent-escaped, "/" also as the JSON escape "\/".
std::vector<std::string> SecretForms(const std::vector<std::string>& values);

// A set of secret forms and the finder of their spellings in a text: ASCII
// letters of either case (an echo in upper case, a percent escape in lower
// case hexadecimal), any byte as a percent escape, "/" as "\/". As the JSON
// writer's string filter it masks every string and member name while the
// value is written, so nothing is copied to mask it.
class SecretMask final : public json::StringFilter {
 public:
  SecretMask() = default;
  explicit SecretMask(const std::vector<std::string>& forms);

  bool Empty() const { return forms_.empty(); }
  // True when a form holds a line feed. Otherwise no spelling of one does,
  // so a text cut just before or after its line feeds is masked piece by
  // piece exactly as it is masked whole.
  bool SpansLines() const { return Holds('\n'); }
  // True when a form holds the byte c (letters in lower case), so that a spelling of it may span a
  // cut just before or after a c; false means a text cut there is masked
  // piece by piece exactly as it is masked whole.
  bool Holds(char c) const { return held_[static_cast<unsigned char>(c)]; }
  // The text with each spelling of a form replaced by "[redacted]", or
  // nothing when it holds none.
  std::optional<std::string> Rewrite(std::string_view text) const override;
  // No text shorter than the shortest form holds a spelling of one.
  std::size_t ShortestRewritten() const override { return shortest_; }
  // The most bytes one spelling of a form can take (each of its bytes a
  // percent escape); 0 without forms. A text cut into windows or pieces is
  // masked as the whole shows it when each cut is seen with Reach() - 1
  // bytes on both sides.
  std::size_t Reach() const { return reach_; }
  // The window text[from, to) as the whole text shows it: each spelling
  // found in the text that the window holds even one byte of is replaced by
  // one "[redacted]", so that no two windows joined give a secret back.
  std::string MaskWindow(std::string_view text, std::size_t from, std::size_t to) const;
  // The last place at or before `at` (at most the text's length) that is
  // inside no spelling found in the text: where a text handed on in pieces
  // may be cut.
  std::size_t CutOutside(std::string_view text, std::size_t at) const;
  // The first place from which the rest of the text may be the start of a
  // spelling that bytes still to come would complete, or the text's length:
  // a text that grows is cut before it (and outside every spelling).
  std::size_t Unsettled(std::string_view text) const;
  // The same, in place.
  void Mask(std::string& text) const;
  // Every string and member name of the value, in place.
  void Mask(json::Value& value) const;

 private:
  // The form found first at or after `from`, as its position and length.
  bool Find(std::string_view text, std::size_t from, std::size_t& at, std::size_t& len) const;
  // Whether a spelling of a form starts at text[i], and its length.
  bool SpelledAt(std::string_view text, std::size_t i, std::size_t& len) const;

  std::vector<std::string> forms_;  // lower case, longest first
  std::size_t shortest_ = 0;
  std::size_t reach_ = 0;
  bool single_ = false;             // a form of one byte: any byte may start one
  std::array<bool, 256> held_{};    // the bytes some form holds
  std::vector<uint64_t> pairs_;     // the two bytes a spelling can start with, as a bit set
  std::vector<uint64_t> firsts_;    // the byte a spelling of one byte can be
  std::array<bool, 256> starts_{};  // the bytes a spelling can start with, in either case
  // The same bytes as a list, when they are few enough to look for sixteen
  // places at a time; otherwise empty.
  std::vector<unsigned char> startBytes_;
};

// The text, or every text of the value (member names too), with each form
// replaced by "[redacted]".
std::string WithoutSecrets(std::string text, const std::vector<std::string>& forms);
json::Value WithoutSecrets(json::Value value, const std::vector<std::string>& forms);

// Records the secret values of a credential this process signs requests
// with, for the writers of results and error records; values shorter than 8
// bytes are not kept. Safe from any thread; values are kept until the
// process ends.
void RememberCredentialSecrets(const std::vector<std::string>& values);
// The forms (as SecretForms) of every value remembered so far.
std::vector<std::string> CredentialSecretForms();
// The mask of every value remembered so far; never null. A mask once given
// never changes: a later value gives a new one.
std::shared_ptr<const SecretMask> CredentialSecretMask();

// The text with the secrets of the credentials masked, in place: for a text
// that a caller cuts into ranges, so that no range can hold part of a secret.
void MaskCredentialSecrets(std::string& text);

}  // namespace quinda::security
