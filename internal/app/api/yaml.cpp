/*
 * Converts the first YAML document of a text to JSON while the parser runs, without building a
 * node tree. Parser events reach a handler that keeps a stack of open sequences and mappings; each
 * finished value is handed to the innermost open one, or becomes the result if none is open. Node
 * and byte totals are raised as events arrive, so an oversized document stops during parsing.
 * Errors inside the handler leave it as an exception, which the entry function turns into a failed
 * Result.
 */
#include "internal/app/api/yaml.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <map>
#include <optional>
#include <streambuf>
#include <utility>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

// Reads the document in place; the parser wants a stream.
class viewBuffer final : public std::streambuf {
 public:
  // setg takes a mutable pointer, hence the cast; the buffer adds no way to write. The text is not
  // copied, so it must outlive the buffer.
  explicit viewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// A finished value: its JSON text, how many nodes it stands for and, for a
// text scalar, the text itself (only those may be mapping keys).
struct yamlValue {
  std::string json;
  // Lets an alias be charged for the whole value it repeats rather than for one node.
  std::size_t nodes = 0;
  std::optional<std::string> text;
};

// Raised inside the event handler to stop the parser; never leaves this file.
struct yamlStop {
  Error err;
};

// Empty input is no number, so a lone sign is not read as an integer.
bool isDigits(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// The JSON form of a float that JSON can hold, shortest round-trip text.
std::optional<std::string> floatText(std::string_view s) {
  // [-+]? ( . digits | digits [. digits?] ) ( [eE] [-+]? digits )?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    frac_digits = i > frac_start;
  }
  // Digits on either side of the point are enough: `5.` and `.5` pass, while `.` and `-` do not.
  if (!int_digits && !frac_digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // An exponent mark needs digits, so `1e` is not a float.
    if (i == exp_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string copy(s);
  errno = 0;
  double d = std::strtod(copy.c_str(), nullptr);
  // `1e999` overflows to infinity, which JSON cannot hold. Without a tag it then stays text.
  if (!std::isfinite(d)) return std::nullopt;
  // As JSON encoders usually write floats: shortest round-trip digits, fixed
  // notation between 1e-6 and 1e21, exponent notation outside.
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded from the small range and stays fixed. `1.50` gives `1.5`, `1e3` gives `1000`
  // and `1e21` gives `1e+21`.
  auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                    : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

// Reads decimal, `0x` and `0o` integers and returns them in decimal: `0x1F` gives `31`, `-0o17`
// gives `-15`. A leading zero alone does not mean octal, so `017` gives `17`.
std::optional<std::string> integerText(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // Needs a character after the prefix; a bare `0x` is tried as decimal and fails on the `x`.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  std::string_view allowed = base == 16  ? "0123456789abcdefABCDEF"
                             : base == 8 ? "01234567"
                                         : "0123456789";
  // Checked before strtoull, which would itself accept leading spaces or a second sign.
  if (!isDigits(digits, allowed)) return std::nullopt;
  std::string copy(digits);
  // strtoull does not reset errno on success, so an old ERANGE would look like an overflow.
  errno = 0;
  unsigned long long magnitude = std::strtoull(copy.c_str(), nullptr, base);
  if (errno == ERANGE) return std::nullopt;  // too large: read as a float instead
  if (!negative) return std::to_string(magnitude);
  // The negative range goes one further than the positive signed one: -9223372036854775808 is kept
  // as an integer, and the next lower value is left to the float reader.
  if (magnitude > static_cast<unsigned long long>(INT64_MAX) + 1) return std::nullopt;
  // Keeps `-0` from being written with a sign.
  if (magnitude == 0) return "0";
  return "-" + std::to_string(magnitude);
}

// The parser expands the `!!` shorthand to this prefix, so `!!int` arrives as the prefix plus
// `int`.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Builds the JSON text from parser events. Scalars and aliases go straight to finish; sequences
// and mappings open a frame and reach finish when they close. Totals are charged before a value is
// stored, and any error is thrown as yamlStop.
class jsonBuilder final : public YAML::EventHandler {
 public:
  explicit jsonBuilder(const yamlLimits& limits) : limits_(limits) {}

  // Unset until a root value has been finished.
  std::optional<yamlValue>& Result() { return result_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    countNode(1);
    countBytes(4);
    finish(yamlValue{"null", 1, std::nullopt}, anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor is stored when its value is finished, so an alias inside its own anchor, as in `&a
    // [*a]`, also ends here and cannot recurse.
    if (it == anchors_.end()) stop(mark, "unknown anchor");
    // Charged at expanded size before the copy is made: an alias to `[1, 2]` adds three nodes and
    // five bytes. Nested aliases therefore reach the limits instead of multiplying unseen.
    countNode(it->second.nodes);
    countBytes(it->second.json.size());
    finish(it->second, YAML::NullAnchor, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    countNode(1);
    yamlValue v = scalar(mark, tag, value);
    // scalar leaves the count at zero; the value has to carry one node for its parent and for
    // later aliases.
    v.nodes = 1;
    countBytes(v.json.size());
    finish(std::move(v), anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    countNode(1);
    // Pays for both brackets at the start, so closeFrame counts nothing.
    countBytes(2);
    frames_.push_back(frame{false, anchor, "[", 1, {}, std::nullopt});
  }

  void OnSequenceEnd() override { closeFrame(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    countNode(1);
    countBytes(2);
    // The text stays empty here because members are sorted before they are written.
    frames_.push_back(frame{true, anchor, "", 1, {}, std::nullopt});
  }

  void OnMapEnd() override { closeFrame(); }

 private:
  struct frame {
    bool map = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    std::string json;  // sequences: the text so far
    std::size_t nodes = 0;
    std::vector<std::pair<std::string, std::string>> members;  // maps
    std::optional<std::string> key;                            // maps: a key awaiting its value
  };

  [[noreturn]] void stop(const YAML::Mark& mark, const std::string& what) {
    // The parser counts lines from zero.
    throw yamlStop{Error::Msg(fmt::format("yaml: line {}: {}", mark.line + 1, what))};
  }

  // The total covers the whole document, expanded aliases included. Reaching the limit exactly is
  // allowed.
  void countNode(std::size_t n) {
    nodes_ += n;
    if (nodes_ > limits_.maxNodes) {
      throw yamlStop{clierr::ToError(
          clierr::New("request_body_too_large",
                      fmt::format("decoded YAML exceeds {} nodes", limits_.maxNodes), 2))};
    }
  }

  // Every byte of the final text is counted once as it is made (commas and
  // colons included), so the count is the length of the text being built.
  void countBytes(std::size_t n) {
    // For `{a: 1, b: [2, 3]}` the charges are 4 for brackets and braces, 6 for the quoted keys, 3
    // for the digits, 3 for the two colons and the comma between members, and 1 for the comma in
    // the sequence: 17, the length of `{"a":1,"b":[2,3]}`.
    bytes_ += n;
    if (bytes_ > limits_.maxBytes) {
      throw yamlStop{
          clierr::ToError(clierr::New("request_body_too_large", "decoded YAML exceeds 32 MiB", 2))};
    }
  }

  yamlValue scalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
    auto text = [&] {
      yamlValue v;
      json::AppendString(v.json, value);
      v.text = value;
      return v;
    };
    auto plain = [&](yamlValue v) { return v; };
    // Quoted and block scalars carry the tag "!": always text.
    if (tag == "!" || tag == std::string(kTagPrefix) + "str" ||
        tag == std::string(kTagPrefix) + "binary" || tag == std::string(kTagPrefix) + "timestamp") {
      return text();
    }
    // Plain scalars and those with a tag outside the standard prefix are typed by their look. A
    // standard tag limits the value to that type.
    bool resolve = tag == "?" || tag.empty() || tag.rfind(kTagPrefix, 0) != 0;
    std::string_view name = resolve ? "" : std::string_view(tag).substr(kTagPrefix.size());
    if ((resolve || name == "null") &&
        (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL")) {
      return plain(yamlValue{"null", 0, std::nullopt});
    }
    // Just these spellings are booleans; an untagged `yes` or `on` stays text.
    if (resolve || name == "bool") {
      if (value == "true" || value == "True" || value == "TRUE") {
        return plain(yamlValue{"true", 0, std::nullopt});
      }
      if (value == "false" || value == "False" || value == "FALSE") {
        return plain(yamlValue{"false", 0, std::nullopt});
      }
    }
    if (resolve || name == "int" || name == "float") {
      if (name != "float") {
        // Tried before the float form, so large integers keep their digits. Those out of range
        // fall through to the float reader.
        if (auto n = integerText(value)) return plain(yamlValue{*n, 0, std::nullopt});
      }
      if (auto f = floatText(value)) return plain(yamlValue{*f, 0, std::nullopt});
      const std::string lower = ascii::Lower(value);
      // Refused even without a tag, since turning them into text would silently change their
      // meaning.
      if (lower == ".inf" || lower == "+.inf" || lower == "-.inf" || lower == ".nan") {
        stop(mark, "value " + value + " has no JSON form");
      }
    }
    // A value that does not fit its explicit tag, such as `!!bool maybe`, is an error, while an
    // untagged one becomes text.
    if (!resolve) stop(mark, "cannot decode " + value + " as !!" + std::string(name));
    return text();
  }

  void finish(yamlValue v, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // Copied before the moves below empty the value.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = v;
    if (frames_.empty()) {
      result_ = std::move(v);
      return;
    }
    frame& f = frames_.back();
    f.nodes += v.nodes;
    if (!f.map) {
      // The text starts with `[`, so a length above one means an element is already there.
      if (f.json.size() > 1) {
        f.json += ',';
        countBytes(1);
      }
      f.json += v.json;
      return;
    }
    // Values arrive alternately as key and value; a pending key tells which one this is.
    if (!f.key) {
      // Numbers, booleans, null and collections carry no text, so `1: x` is refused while `"1": x`
      // is accepted.
      if (!v.text) stop(mark, "mapping key is not text");
      // The key's own text was counted as a scalar; the colon and a comma come on top.
      countBytes(f.members.empty() ? 1 : 2);
      f.key = std::move(*v.text);
      return;
    }
    f.members.emplace_back(std::move(*f.key), std::move(v.json));
    f.key.reset();
  }

  void closeFrame() {
    // Removed from the stack first, because finish treats the top frame as the parent.
    frame f = std::move(frames_.back());
    frames_.pop_back();
    yamlValue v;
    v.nodes = f.nodes;
    if (!f.map) {
      v.json = std::move(f.json);
      v.json += ']';
    } else {
      // Sorting puts equal keys side by side for the duplicate check and makes the output
      // independent of document order: `b: 1` before `a: 2` gives `{"a":2,"b":1}`.
      std::stable_sort(f.members.begin(), f.members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 1; i < f.members.size(); ++i) {
        if (f.members[i].first == f.members[i - 1].first) {
          throw yamlStop{
              Error::Msg("yaml: mapping key \"" + f.members[i].first + "\" already defined")};
        }
      }
      // Appended rather than assigned: GCC 12 at -O3 flags the assignment with a false -Wrestrict.
      v.json.push_back('{');
      for (size_t i = 0; i < f.members.size(); ++i) {
        if (i > 0) v.json += ',';
        json::AppendString(v.json, f.members[i].first);
        v.json += ':';
        v.json += f.members[i].second;
      }
      v.json += '}';
    }
    finish(std::move(v), f.anchor, YAML::Mark());
  }

  yamlLimits limits_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
  std::vector<frame> frames_;
  // Holds complete copies, since the original value is moved into its parent.
  std::map<YAML::anchor_t, yamlValue> anchors_;
  std::optional<yamlValue> result_;
};

}  // namespace

Result<std::string> yamlToJSON(std::string_view document, const yamlLimits& limits) {
  viewBuffer buffer(document);
  std::istream stream(&buffer);
  jsonBuilder builder(limits);
  try {
    YAML::Parser parser(stream);
    // Only the first document counts, as a single-document decoder reads it.
    parser.HandleNextDocument(builder);
  } catch (const yamlStop& s) {
    return Fail(s.err);
  } catch (const YAML::Exception& e) {
    return Fail(Error::Msg(std::string("yaml: ") + e.what()));
  }
  // Input without any document produces no value, which is returned as JSON null rather than an
  // error.
  if (!builder.Result()) return std::string("null");
  return std::move(builder.Result()->json);
}

}  // namespace quinda::app
