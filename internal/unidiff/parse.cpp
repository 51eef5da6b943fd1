/*
 * Turns the text of a git diff into files with paths, line counts and reason codes for what did
 * not fit. After a check of the whole text, the parser goes line by line: "diff --git" opens a
 * file, header lines follow until a hunk header matches, and from then on lines count as hunk
 * content. close() settles the file when the next one opens or the text ends. A problem does not
 * stop the walk; it sets a bit on the diff and on the open file. Header, marker and rename paths
 * all go through reviewDiffPath, and later ones are checked against earlier ones.
 */
#include "internal/unidiff/parse.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace quinda::unidiff {

namespace {

constexpr int64_t kMaxLineNumber = 2147483647;

// Reasons of a file in progress, one bit per code in byte order, so that the
// set stays sorted for free while the lines go by.
enum reasonBit : unsigned {
  bBinary = 1u << 0,
  bEncoding = 1u << 1,
  bMalformed = 1u << 2,
  bPath = 1u << 3,
  bUnsupported = 1u << 4,
};
// Entry i names bit 1 << i, so both lists must change together. Bits 9 (bBinary | bPath) give
// kBinaryContent, then kPathMismatch.
constexpr std::string_view kCodes[] = {kBinaryContent, kEncodingUnsupported, kMalformedHunk,
                                       kPathMismatch, kUnsupportedDiffFormat};

reasonList reasonsOf(unsigned bits) {
  reasonList out;
  for (unsigned i = 0; i < std::size(kCodes); ++i) {
    if ((bits & (1u << i)) != 0) out.emplace_back(kCodes[i]);
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Runs of ASCII are skipped eight bytes at a time.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // No top bit set means eight ASCII bytes. Otherwise one character is decoded below and the
      // fast path is tried again.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // C0 and C1 could only start overlong forms and are left out. min is the smallest code point
    // that needs this length: E0 80 80 decodes to 0, below 0x800, and is refused. ED A0 80 decodes
    // to the surrogate D800 and is refused too.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The sequence takes n + 1 bytes, so one cut off by the end of the text is refused before its
    // bytes are read.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Encodes without checking, surrogates included. For example, E9 becomes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads n hexadecimal digits at s[i..]; none when they are not all there.
std::optional<uint32_t> hexRun(std::string_view s, size_t i, size_t n) {
  // i must not be past the end, or the unsigned subtraction wraps. decodeEscape keeps to this, as
  // unquote has checked that the letter before i exists.
  if (s.size() - i < n) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The character a one-letter escape stands for; none for another letter.
std::optional<char> simpleEscape(char e) {
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
      return '\\';
    case '"':
      return '"';
    default:
      return std::nullopt;
  }
}

// Decodes the escape of letter e whose digits, if it has any, start at
// v[i], and moves i past them; false when it is not an escape.
bool decodeEscape(std::string_view v, size_t& i, char e, std::string& out) {
  if (auto c = simpleEscape(e)) {
    out += *c;
    return true;
  }
  if (e == 'x') {
    auto b = hexRun(v, i, 2);
    if (!b) return false;
    // A raw byte, possibly one part of a longer UTF-8 character, so validity can only be judged
    // once the whole string is decoded.
    out += static_cast<char>(*b);
    i += 2;
    return true;
  }
  if (e == 'u' || e == 'U') {
    const size_t n = e == 'u' ? 4 : 8;
    auto cp = hexRun(v, i, n);
    if (!cp || *cp > 0x10FFFF) return false;
    // A surrogate comes out as invalid UTF-8, which the caller refuses.
    appendUTF8(out, *cp);
    i += n;
    return true;
  }
  if (e >= '0' && e <= '7') {
    // Here e is itself the first digit, so the run starts at i - 1 and exactly three digits are
    // needed. For \303 the sum is 3*64 + 0*8 + 3 = 195, the byte C3, and i moves past the two
    // remaining digits.
    if (v.size() - (i - 1) < 3) return false;
    uint32_t b = 0;
    for (size_t k = i - 1; k < i + 2; ++k) {
      if (v[k] < '0' || v[k] > '7') return false;
      b = b * 8 + static_cast<uint32_t>(v[k] - '0');
    }
    if (b > 0xFF) return false;
    out += static_cast<char>(b);
    i += 2;
    return true;
  }
  return false;
}

// Decodes one double-quoted C-style string that makes up the whole value.
std::optional<std::string> unquote(std::string_view v) {
  std::string out;
  // Starts after the opening quote, which the caller has already seen.
  size_t i = 1;
  while (i < v.size()) {
    const char c = v[i];
    // The closing quote must be the last character; anything after it refuses the value.
    if (c == '"') return i + 1 == v.size() ? std::optional(std::move(out)) : std::nullopt;
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= v.size()) return std::nullopt;
    const char e = v[i + 1];
    i += 2;
    if (!decodeEscape(v, i, e, out)) return std::nullopt;
  }
  return std::nullopt;
}

// A decimal run of digits; values above the largest line number saturate
// there plus one, so sums of two never overflow and the caller sees "invalid".
std::optional<int64_t> number(std::string_view& s) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    // Past the limit, digits are still consumed but no longer added, so v cannot overflow.
    // "99999999999" stops growing at 9999999999 and returns 2147483648.
    if (v <= kMaxLineNumber) v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return std::min(v, kMaxLineNumber + 1);
}

// The hunk header "@@ -a[,b] +c[,d] @@<anything>"; an omitted count is 1.
struct hunkHeader {
  int64_t oldStart, oldCount, newStart, newCount;
};
// "@@ -12,3 +14 @@ text" gives 12, 3, 14, 1. Values are not judged here; hunkHeaderLine does that.
std::optional<hunkHeader> matchHunk(std::string_view line) {
  if (!line.starts_with("@@ -")) return std::nullopt;
  line.remove_prefix(4);
  hunkHeader h{};
  // Each call consumes its part of the shared line, so the old side must be read before the new
  // one.
  auto side = [&line](int64_t& start, int64_t& count) {
    auto s = number(line);
    if (!s) return false;
    start = *s;
    count = 1;
    if (line.starts_with(',')) {
      line.remove_prefix(1);
      auto c = number(line);
      if (!c) return false;
      count = *c;
    }
    return true;
  };
  if (!side(h.oldStart, h.oldCount)) return std::nullopt;
  if (!line.starts_with(" +")) return std::nullopt;
  line.remove_prefix(2);
  if (!side(h.newStart, h.newCount)) return std::nullopt;
  if (!line.starts_with(" @@")) return std::nullopt;
  return h;
}

struct parserFile {
  reviewDiffParsedFile f;
  unsigned reasons = 0;
  // The Left fields hold the lines the current hunk still owes on each side. The End fields hold
  // the line just after that hunk, the lowest start the next one may have.
  int64_t oldLeft = 0, newLeft = 0, oldEnd = 0, newEnd = 0;
  // Both are set by the first hunk header that matches and stay set until the next file: active
  // sends lines to hunkLine, hunk tells close() that there was one.
  bool active = false, hunk = false;
  bool oldMarker = false, newMarker = false, oldMode = false, newMode = false;
  bool newFile = false, deletedFile = false, renameFrom = false, renameTo = false;
  // True when the line before was hunk content, the only place where a missing-newline note may
  // follow.
  bool lastContent = false;
};

// file_ counts only while open_ is true. One object serves one run, since run() moves the result
// out.
class parser {
 public:
  reviewParsedDiff run(std::string_view text) {
    while (!text.empty()) {
      const void* nl = std::memchr(text.data(), '\n', text.size());
      const size_t end =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      line(text.substr(0, end));
      if (!nl) break;
      text.remove_prefix(end + 1);
      // Text that ends with a line feed has a last, empty line.
      if (text.empty()) line(text);
    }
    // Closing the last file can still raise reasons, so it comes before they are collected.
    close();
    out_.Reasons = reasonsOf(diffReasons_);
    return std::move(out_);
  }

 private:
  void raise(unsigned bit) {
    diffReasons_ |= bit;
    if (open_) file_.reasons |= bit;
  }

  void line(std::string_view l) {
    if (l.starts_with("diff --git ")) {
      // The previous file has to be settled before file_ is replaced.
      close();
      file_ = parserFile{};
      open_ = true;
      headerPaths h = reviewDiffHeaderPaths(l.substr(11));
      // These paths are provisional: marker and rename lines are compared with them and then
      // replace them.
      file_.f.OldPath = std::move(h.oldPath);
      file_.f.NewPath = std::move(h.newPath);
      if (!h.accepted) raise(bUnsupported);
      return;
    }
    if (!open_) {
      // Text before the first file has no file to blame, so only the diff gets the reason.
      if (!l.empty()) raise(bUnsupported);
      return;
    }
    // Hunk content starts with a space, "-", "+" or a backslash, so "@@" can be tested first, even
    // inside a hunk.
    if (l.starts_with("@@")) return hunkHeaderLine(l);
    // Inside a hunk "--- x" is a removed line and not a marker, so this test must come before
    // headerLine.
    if (file_.active) return hunkLine(l);
    headerLine(l);
  }

  void hunkHeaderLine(std::string_view l) {
    parserFile& f = file_;
    if (f.oldLeft != 0 || f.newLeft != 0) raise(bMalformed);
    auto h = matchHunk(l);
    if (!h) return raise(bMalformed);
    // Refuses saturated numbers, ends past the limit, a start of 0 with lines to count, and hunks
    // that overlap or go backwards. After "-10,3" oldEnd is 13, so the next old start must be 13
    // or more.
    if (h->oldStart > kMaxLineNumber || h->oldCount > kMaxLineNumber ||
        h->newStart > kMaxLineNumber || h->newCount > kMaxLineNumber ||
        h->oldStart + h->oldCount > kMaxLineNumber || h->newStart + h->newCount > kMaxLineNumber ||
        (h->oldStart == 0 && h->oldCount != 0) || (h->newStart == 0 && h->newCount != 0) ||
        h->oldStart < f.oldEnd || h->newStart < f.newEnd) {
      raise(bMalformed);
    }
    // Taken even from a refused header, so that the lines after it are still read as hunk content.
    f.oldLeft = h->oldCount;
    f.newLeft = h->newCount;
    f.oldEnd = h->oldStart + h->oldCount;
    f.newEnd = h->newStart + h->newCount;
    f.active = f.hunk = true;
    f.lastContent = false;
  }

  void hunkLine(std::string_view l) {
    parserFile& f = file_;
    if (l == "\\ No newline at end of file") {
      if (!f.lastContent) raise(bMalformed);
      // The note belongs to no side's count, and a second one in a row is malformed.
      f.lastContent = false;
      return;
    }
    if (l.empty()) {
      // An empty context line still has its leading space, so a truly empty line fits only after
      // the hunk is complete, as at the end of the text.
      if (f.oldLeft != 0 || f.newLeft != 0) raise(bMalformed);
      return;
    }
    // With "-1,2 +1,3", the lines " ", "-", "+", "+" take oldLeft from 2 to 0 and newLeft from 3
    // to 0, leaving Removed 1 and Added 2.
    switch (l[0]) {
      case ' ':
        --f.oldLeft, --f.newLeft;
        break;
      case '-':
        --f.oldLeft, ++f.f.Removed;
        break;
      case '+':
        --f.newLeft, ++f.f.Added;
        break;
      default:
        raise(bMalformed);
    }
    if (f.oldLeft < 0 || f.newLeft < 0) raise(bMalformed);
    f.lastContent = true;
  }

  void headerLine(std::string_view l) {
    parserFile& f = file_;
    if (l.starts_with("--- ")) return marker(l.substr(4), f.oldMarker, f.f.OldPath, "a/");
    if (l.starts_with("+++ ")) return marker(l.substr(4), f.newMarker, f.f.NewPath, "b/");
    if (l.starts_with("rename from ")) return rename(l.substr(12), f.renameFrom, f.f.OldPath);
    if (l.starts_with("rename to ")) return rename(l.substr(10), f.renameTo, f.f.NewPath);
    if (l.starts_with("old mode ")) {
      f.oldMode = true;
    } else if (l.starts_with("new mode ")) {
      f.newMode = true;
    } else if (l.starts_with("new file mode ")) {
      f.newFile = true;
    } else if (l.starts_with("deleted file mode ")) {
      f.deletedFile = true;
    } else if (l.starts_with("Binary files ") || l == "GIT binary patch") {
      raise(bBinary);
    } else if (!(l.starts_with("index ") || l.starts_with("similarity index ") ||
                 l.starts_with("dissimilarity index ") || l.empty())) {
      // Headers not known here, such as "copy from", are reported and not passed over.
      raise(bUnsupported);
    }
  }

  void marker(std::string_view value, bool& seen, std::optional<std::string>& side,
              std::string_view prefix) {
    if (seen) raise(bUnsupported);
    // git ends the line with one TAB when the path holds a space.
    if (value.ends_with('\t')) value.remove_suffix(1);
    pathField p = reviewDiffPath(value, prefix);
    if (!p.accepted) raise(bUnsupported);
    // "/dev/null" has no path, so it raises no mismatch but does empty the side, which close()
    // relies on for new and deleted files.
    if (p.path && side && *p.path != *side) raise(bPath);
    side = std::move(p.path);
    seen = true;
  }

  void rename(std::string_view value, bool& seen, std::optional<std::string>& side) {
    pathField p = reviewDiffPath(value, "");
    // Rename lines carry no a/ or b/ prefix, and "/dev/null" makes no sense in them.
    if (!p.accepted || !p.path) raise(bUnsupported);
    if (p.path && side && *p.path != *side) raise(bPath);
    side = std::move(p.path);
    seen = true;
  }

  // open_ stays true until the end so that each raise() here reaches the file, and every check
  // must come before its reasons are listed.
  void close() {
    if (!open_) return;
    parserFile& f = file_;
    if (f.oldLeft != 0 || f.newLeft != 0) raise(bMalformed);
    f.f.Renamed = f.renameFrom && f.renameTo;
    // A rename that also changes the mode but has no hunk sets both Renamed and ModeOnly.
    f.f.ModeOnly = !f.hunk && f.oldMode && f.newMode;
    if (f.renameFrom != f.renameTo || f.oldMarker != f.newMarker) raise(bUnsupported);
    if (f.hunk && !(f.oldMarker && f.newMarker)) raise(bUnsupported);
    // Without hunks, something else must explain the entry; an empty new file, for example, has
    // only its mode line.
    if (!f.hunk && !f.f.Renamed && !f.f.ModeOnly && !f.newFile && !f.deletedFile) {
      raise(bUnsupported);
    }
    if ((f.newFile && f.deletedFile) || f.oldMode != f.newMode) raise(bUnsupported);
    if (f.newFile) {
      // The "diff --git" line names a path on both sides even for a new file, so a leftover old
      // path is simply dropped. It is a contradiction only when a "---" line named it.
      if (f.oldMarker && f.f.OldPath) raise(bPath);
      f.f.OldPath.reset();
    }
    if (f.deletedFile) {
      if (f.newMarker && f.f.NewPath) raise(bPath);
      f.f.NewPath.reset();
    }
    if (!f.f.OldPath && !f.f.NewPath) raise(bPath);
    // A path may occur in one file of the diff only, on either side. Both sides are looked up
    // before either is inserted, or a file that keeps its name would clash with itself.
    if ((f.f.OldPath && seen_.contains(*f.f.OldPath)) ||
        (f.f.NewPath && seen_.contains(*f.f.NewPath))) {
      raise(bPath);
    }
    if (f.f.OldPath) seen_.insert(*f.f.OldPath);
    if (f.f.NewPath) seen_.insert(*f.f.NewPath);
    f.f.Reasons = reasonsOf(f.reasons);
    // Any reason at all makes the counts unreliable.
    f.f.CountsKnown = f.reasons == 0;
    out_.Files.push_back(std::move(f.f));
    open_ = false;
  }

  reviewParsedDiff out_;
  unsigned diffReasons_ = 0;
  bool open_ = false;
  parserFile file_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

// Accepted without a path means "/dev/null"; not accepted means the field is unusable. With prefix
// "a/", the field "a/x.txt" gives "x.txt".
pathField reviewDiffPath(std::string_view field, std::string_view prefix) {
  std::string text;
  if (field.starts_with('"')) {
    auto decoded = unquote(field);
    if (!decoded) return {};
    text = std::move(*decoded);
  } else {
    text = field;
  }
  // Checked after decoding, since escapes can produce a NUL or broken UTF-8 from plain ASCII.
  if (!validUTF8(text) || text.find('\0') != std::string::npos) return {};
  // Comes before the prefix test, because "/dev/null" never carries one.
  if (text == "/dev/null") return {std::nullopt, true};
  if (!prefix.empty()) {
    if (!std::string_view(text).starts_with(prefix)) return {};
    text.erase(0, prefix.size());
  }
  if (text.empty()) return {};
  return {std::move(text), true};
}

headerPaths reviewDiffHeaderPaths(std::string_view rest) {
  std::string_view oldField, newField;
  if (rest.starts_with('"')) {
    // An escape is stepped over as two characters, so an escaped quote does not end the path.
    size_t i = 1;
    while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
    if (i >= rest.size()) return {};
    oldField = rest.substr(0, i + 1);
    std::string_view after = rest.substr(i + 1);
    if (!after.starts_with(' ')) return {};
    newField = after.substr(1);
  } else {
    std::string_view sep = rest.find(" \"b/") != std::string_view::npos ? " \"b/" : " b/";
    const size_t at = rest.find(sep);
    // Spaces are not escaped in unquoted paths, so the separator must occur exactly once. "a/x b/y
    // b/x b/y" could be split in several places and is refused.
    if (at == std::string_view::npos || rest.find(sep, at + 1) != std::string_view::npos) {
      return {};
    }
    oldField = rest.substr(0, at);
    // Skips only the space; the quote or "b/" stays for reviewDiffPath.
    newField = rest.substr(at + 1);
  }
  headerPaths out;
  pathField o = reviewDiffPath(oldField, "a/");
  if (!o.accepted || !o.path) return {};
  out.oldPath = std::move(o.path);
  pathField n = reviewDiffPath(newField, "b/");
  // The old path is kept although the header is not accepted.
  if (!n.accepted || !n.path) return out;
  out.newPath = std::move(n.path);
  out.accepted = true;
  return out;
}

reviewParsedDiff parseReviewDiff(std::string_view diff) {
  // Refuses the whole diff with no files listed. The empty test keeps a possibly null data() away
  // from memchr.
  if ((!diff.empty() && std::memchr(diff.data(), '\0', diff.size()) != nullptr) ||
      !validUTF8(diff)) {
    reviewParsedDiff out;
    out.Reasons.emplace_back(kEncodingUnsupported);
    return out;
  }
  return parser().run(diff);
}

}  // namespace quinda::unidiff
