#include "internal/security/secret_values.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/hex.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::security {
namespace {

constexpr std::size_t kNoMatch = std::string::npos;

constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return t;
}();

unsigned char lower(char c) {
  return kLower[static_cast<unsigned char>(c)];
}

std::string percentEncoded(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      hex::AppendPercentEscape(out, b, hex::Case::lower);
    }
  }
  return out;
}

std::string jsonEscaped(std::string_view s, bool html) {
  std::string quoted;
  json::AppendString(quoted, s, html);
  return quoted.substr(1, quoted.size() - 2);
}

// The length of the spelling of the form f (lower case) that starts at
// t[at], or kNoMatch. Each byte of the form may be written as itself in
// either case, as a percent escape, or "/" as "\/". Open: only a spelling
// that the text ends inside of (or inside an escape of) counts, as the rest
// of the text.
std::size_t spelling(std::string_view t, std::size_t at, std::string_view f, bool open = false) {
  std::size_t i = at;
  for (std::size_t k = 0; k < f.size(); ++k) {
    const auto b = static_cast<unsigned char>(f[k]);
    if (open && (i >= t.size() || (t[i] == '%' && i + 3 > t.size()) ||
                 (b == '/' && t[i] == '\\' && i + 1 == t.size()))) {
      return t.size() - at;
    }
    const bool raw = i < t.size() && lower(t[i]) == b;
    bool escaped = false;
    if (i + 3 <= t.size() && t[i] == '%') {
      const int hi = hex::Value(t[i + 1]);
      const int lo = hex::Value(t[i + 2]);
      escaped = hi >= 0 && lo >= 0 && kLower[static_cast<unsigned>(hi * 16 + lo)] == b;
    }
    const bool slash = b == '/' && i + 2 <= t.size() && t[i] == '\\' && t[i + 1] == '/';
    if (!raw && !escaped && !slash) return kNoMatch;
    if (raw && escaped) {
      // A "%" of the form itself, written as "%25": either reading may be the one.
      for (std::size_t step : {std::size_t{1}, std::size_t{3}}) {
        std::size_t rest = spelling(t, i + step, f.substr(k + 1), open);
        if (rest != kNoMatch) return i + step + rest - at;
      }
      return kNoMatch;
    }
    i += raw ? 1 : escaped ? 3 : 2;
  }
  return open ? kNoMatch : i - at;
}

void setBit(std::vector<uint64_t>& bits, std::size_t i) {
  bits[i / 64] |= uint64_t{1} << (i % 64);
}
bool bit(const std::vector<uint64_t>& bits, std::size_t i) {
  return (bits[i / 64] >> (i % 64)) & 1;
}

// The first bytes that a spelling of the byte b (lower case) can begin with,
// each with the byte that follows it when that is fixed by b alone (or 0).
std::vector<std::pair<unsigned char, unsigned char>> spellingStarts(unsigned char b) {
  std::vector<std::pair<unsigned char, unsigned char>> out{{b, 0}};
  // A percent escape of b, or of its upper case: its first hexadecimal digit.
  out.emplace_back('%', hex::kLower[b >> 4]);
  if (b >= 'a' && b <= 'z') out.emplace_back('%', hex::kLower[(b - ('a' - 'A')) >> 4]);
  if (b == '/') out.emplace_back('\\', '/');
  return out;
}

// The most bytes that start a spelling which the search looks for sixteen
// places at a time, a comparison each; past it the byte loop is as fast.
constexpr std::size_t kMostStartBytes = 12;

}  // namespace

std::vector<std::string> SecretForms(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    const std::string escaped = jsonEscaped(value, false);
    for (std::string form : {value, SanitizeTerminal(value), escaped, jsonEscaped(value, true),
                             jsonEscaped(escaped, false), percentEncoded(value)}) {
      if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) {
        out.push_back(std::move(form));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

SecretMask::SecretMask(const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    if (form.empty()) continue;
    std::string f;
    f.reserve(form.size());
    for (char c : form) f += static_cast<char>(lower(c));
    if (std::find(forms_.begin(), forms_.end(), f) == forms_.end()) forms_.push_back(std::move(f));
  }
  if (forms_.empty()) return;
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  shortest_ = forms_.back().size();
  reach_ = 3 * forms_.front().size();
  for (const std::string& f : forms_) {
    for (char c : f) held_[static_cast<unsigned char>(c)] = true;
  }
  pairs_.assign(65536 / 64, 0);
  firsts_.assign(256 / 64, 0);
  for (const std::string& f : forms_) {
    const auto b0 = static_cast<unsigned char>(f[0]);
    if (f.size() == 1) {
      single_ = true;
      for (auto [first, second] : spellingStarts(b0)) setBit(firsts_, first);
      continue;
    }
    const auto b1 = static_cast<unsigned char>(f[1]);
    for (auto [first, second] : spellingStarts(b0)) {
      if (second != 0) {
        setBit(pairs_, std::size_t{first} << 8 | second);
        continue;
      }
      for (auto [next, unused] : spellingStarts(b1)) setBit(pairs_, std::size_t{first} << 8 | next);
    }
  }
  for (std::size_t c = 0; c < 256; ++c) {
    const std::size_t l = lower(static_cast<char>(c));
    bool start = single_ && bit(firsts_, l);
    for (std::size_t next = 0; next < 256 && !start; ++next) start = bit(pairs_, l << 8 | next);
    starts_[c] = start;
    if (start) startBytes_.push_back(static_cast<unsigned char>(c));
  }
  if (startBytes_.size() > kMostStartBytes) startBytes_.clear();
}

bool SecretMask::SpelledAt(std::string_view text, std::size_t i, std::size_t& len) const {
  for (const std::string& f : forms_) {
    if (std::size_t l = spelling(text, i, f); l != kNoMatch) {
      len = l;
      return true;
    }
  }
  return false;
}

bool SecretMask::Find(std::string_view text, std::size_t from, std::size_t& at,
                      std::size_t& len) const {
  if (forms_.empty() || text.size() < shortest_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t last = n - shortest_;  // the last place a spelling can start
  // Whether the two bytes at i (one, for a form of one byte) can start a spelling.
  const auto mayStartAt = [this](std::string_view t, std::size_t i) {
    return (i + 1 < t.size() && bit(pairs_, std::size_t{lower(t[i])} << 8 | lower(t[i + 1]))) ||
           (single_ && bit(firsts_, lower(t[i])));
  };
  std::size_t i = from;
#if defined(__SSE2__)
  // Where SSE2 is there (every x86-64), sixteen places at a time are looked
  // at for a byte that can start a spelling, each such place then as below.
  if (!startBytes_.empty()) {
    __m128i wanted[kMostStartBytes];
    for (std::size_t k = 0; k < startBytes_.size(); ++k) {
      wanted[k] = _mm_set1_epi8(static_cast<char>(startBytes_[k]));
    }
    for (; i <= last && last - i >= 15; i += 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i hits = _mm_cmpeq_epi8(w, wanted[0]);
      for (std::size_t k = 1; k < startBytes_.size(); ++k) {
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(w, wanted[k]));
      }
      for (auto places = static_cast<unsigned>(_mm_movemask_epi8(hits)); places != 0;
           places &= places - 1) {
        const std::size_t place = i + static_cast<std::size_t>(__builtin_ctz(places));
        if (mayStartAt(text, place) && SpelledAt(text, place, len)) {
          at = place;
          return true;
        }
      }
    }
  }
#endif
  const bool* starts = starts_.data();
  for (; i <= last; ++i) {
    // Most bytes can start no spelling: four of them are passed at a time.
    while (i + 4 <= last &&
           !(starts[p[i]] | starts[p[i + 1]] | starts[p[i + 2]] | starts[p[i + 3]])) {
      i += 4;
    }
    if (starts[p[i]] && mayStartAt(text, i) && SpelledAt(text, i, len)) {
      at = i;
      return true;
    }
  }
  return false;
}

std::optional<std::string> SecretMask::Rewrite(std::string_view text) const {
  std::size_t at = 0;
  std::size_t len = 0;
  if (!Find(text, 0, at, len)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  do {
    out.append(text.substr(done, at - done)).append(kRedacted);
    done = at + len;
  } while (Find(text, done, at, len));
  out.append(text.substr(done));
  return out;
}

std::string SecretMask::MaskWindow(std::string_view text, std::size_t from,
                                   std::size_t to) const {
  to = std::min(to, text.size());
  from = std::min(from, to);
  if (forms_.empty()) return std::string(text.substr(from, to - from));
  // A spelling that holds a byte of the window starts at most reach_ - 1
  // bytes before it and ends at most reach_ - 1 bytes after it.
  const std::string_view seen = text.substr(0, std::min(text.size(), to + (reach_ - 1)));
  std::size_t scan = from > reach_ - 1 ? from - (reach_ - 1) : 0;
  std::string out;
  out.reserve(to - from);
  std::size_t done = from;
  std::size_t at = 0;
  std::size_t len = 0;
  while (Find(seen, scan, at, len) && at < to) {
    if (at + len > from) {
      out.append(text.substr(done, std::max(at, from) - done)).append(kRedacted);
      done = std::min(at + len, to);
    }
    scan = at + len;
  }
  out.append(text.substr(done, to - done));
  return out;
}

std::size_t SecretMask::CutOutside(std::string_view text, std::size_t cut) const {
  cut = std::min(cut, text.size());
  if (forms_.empty()) return cut;
  std::size_t scan = cut > reach_ - 1 ? cut - (reach_ - 1) : 0;
  std::size_t at = 0;
  std::size_t len = 0;
  while (Find(text, scan, at, len) && at < cut) {
    if (at + len > cut) return at;
    scan = at + len;
  }
  return cut;
}

std::size_t SecretMask::Unsettled(std::string_view text) const {
  if (forms_.empty()) return text.size();
  // A spelling is at most reach_ bytes long: one that the text ends inside
  // of starts in its last reach_ - 1 bytes.
  for (std::size_t i = text.size() > reach_ - 1 ? text.size() - (reach_ - 1) : 0; i < text.size();
       ++i) {
    if (!starts_[static_cast<unsigned char>(text[i])]) continue;
    for (const std::string& f : forms_) {
      if (spelling(text, i, f, /*open=*/true) != kNoMatch) return i;
    }
  }
  return text.size();
}

void SecretMask::Mask(std::string& text) const {
  if (std::optional<std::string> masked = Rewrite(text)) text = std::move(*masked);
}

void SecretMask::Mask(json::Value& value) const {
  if (forms_.empty()) return;
  // Whether a value may hold a spelling: no null or boolean, and no number
  // shorter than every form does.
  const auto mayHold = [this](const json::Value& v) {
    return v.IsString() || v.IsArray() || v.IsObject() ||
           (v.IsNumber() && v.NumberText().size() >= shortest_);
  };
  // An explicit stack: a value may be nested as deep as a parse admits.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value& v = *pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case json::Kind::String:
        if (std::optional<std::string> masked = Rewrite(v.Str())) {
          v = json::Value::String(std::move(*masked));
        }
        break;
      case json::Kind::Number:
        // A number that spells a secret becomes the string of its masked text.
        if (std::optional<std::string> masked = Rewrite(v.NumberText())) {
          v = json::Value::String(std::move(*masked));
        }
        break;
      case json::Kind::Array:
        for (json::Value& item : v.Items()) {
          if (mayHold(item)) pending.push_back(&item);
        }
        break;
      case json::Kind::Object:
        for (auto& [key, member] : v.Members()) {
          if (std::optional<std::string> masked = Rewrite(key)) key = std::move(*masked);
          if (mayHold(member)) pending.push_back(&member);
        }
        break;
      default:
        break;
    }
  }
}

std::string WithoutSecrets(std::string text, const std::vector<std::string>& forms) {
  if (!forms.empty()) SecretMask(forms).Mask(text);
  return text;
}

json::Value WithoutSecrets(json::Value v, const std::vector<std::string>& forms) {
  if (!forms.empty()) SecretMask(forms).Mask(v);
  return v;
}

namespace {

// Shorter values are too common inside ordinary text to be told apart from
// it, and no credential Bitbucket issues is that short.
constexpr std::size_t kMinSecretBytes = 8;

struct rememberedSecrets {
  std::mutex mu;
  std::set<std::string> values;
  std::vector<std::string> forms;
  std::shared_ptr<const SecretMask> mask = std::make_shared<const SecretMask>();
};

rememberedSecrets& remembered() {
  static rememberedSecrets* r = new rememberedSecrets;  // never destroyed: used until exit
  return *r;
}

}  // namespace

void RememberCredentialSecrets(const std::vector<std::string>& values) {
  rememberedSecrets& r = remembered();
  std::lock_guard lock(r.mu);
  bool added = false;
  for (const std::string& v : values) {
    if (v.size() >= kMinSecretBytes) added = r.values.insert(v).second || added;
  }
  if (added) {
    r.forms = SecretForms({r.values.begin(), r.values.end()});
    r.mask = std::make_shared<const SecretMask>(r.forms);
  }
}

std::vector<std::string> CredentialSecretForms() {
  rememberedSecrets& r = remembered();
  std::lock_guard lock(r.mu);
  return r.forms;
}

std::shared_ptr<const SecretMask> CredentialSecretMask() {
  rememberedSecrets& r = remembered();
  std::lock_guard lock(r.mu);
  return r.mask;
}

void MaskCredentialSecrets(std::string& text) {
  CredentialSecretMask()->Mask(text);
}

}  // namespace quinda::security
