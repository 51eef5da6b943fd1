#include "internal/output/encode.hpp"

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/model/records.hpp"
#include "internal/output/text.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::output {

Result<json::Value> normalizeJSON(const json::Value& value) {
  json::ParseOptions opts;
  // Plain data is a map: one member per key, the last value winning.
  opts.duplicates = json::Duplicates::LastWins;
  opts.max_depth = 10000;
  return json::Parse(json::Write(value), opts);
}

Result<std::string> encodedJSON(const json::Value& value) {
  // Keys in ascending order, as the plain data that the renderer reads is a
  // map without an order of its own.
  json::WriteOptions opts;
  opts.sort_keys = true;
  std::string out = json::Write(value, opts);
  out.push_back('\n');
  return out;
}

Status writeBytes(Sink* sink, std::string_view bytes) {
  if (sink == nullptr) return Fail("write: no writer");
  Result<std::size_t> n = sink->Write(bytes);
  if (!n) return Fail(n.error());
  if (*n < bytes.size()) return Fail("short write");
  return {};
}

std::string outcomeSentence(std::string_view outcome) {
  if (outcome == "not_sent") return "No request was sent.";
  if (outcome == "confirmed")
    return "Bitbucket accepted the request. This does not confirm that background work finished.";
  if (outcome == "outcome_unknown")
    return "The request may have succeeded. Check before repeating it.";
  if (outcome == "partial")
    return "The work is incomplete. Check the completed IDs and pending actions before continuing.";
  return std::string(outcome);
}

std::string_view actionSentence(std::string_view code) {
  if (code == model::kReplaceTokenAction)
    return "Bitbucket refused the saved token; replace it with:";
  return {};
}

namespace {
constexpr std::size_t kHumanValueLimit = 8192;
}

std::string humanText(std::string_view text) {
  std::string s = std::string(trimWhiteSpace(security::SanitizeTerminal(text)));
  if (s.size() <= kHumanValueLimit) return s;
  std::size_t cut = kHumanValueLimit;
  // Never split a character: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...[truncated]";
  return s;
}

std::string humanValue(const json::Value& value) {
  if (value.IsString()) return humanText(value.Str());
  json::WriteOptions opts;
  opts.escape_html = true;
  return humanText(json::Write(value, opts));
}

}  // namespace quinda::output
