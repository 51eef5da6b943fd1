#include "internal/output/writer.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/shell_word.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/reformat.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/write.hpp"
#include "internal/output/encode.hpp"
#include "internal/output/human.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::output {
namespace {

constexpr const char* kResultModes = "results support auto, json, jsonl, text, or table";
constexpr const char* kContentModes = "content supports auto, text, or raw";

std::string compactJSON(const json::Value& v) {
  return json::Write(v);
}

// JSON bound for a terminal writes the C1 controls (U+0080 to U+009F) as
// \u escapes, so that a text from outside cannot open a control sequence
// there (ESC and the other C0 controls are escaped by the encoder already),
// and the bidirectional formatting characters (security::IsBidiControl) too,
// so that it cannot reorder what the reader sees. The decoded JSON is the
// same; a pipe or a file gets the bytes unchanged. The encoder writes valid
// UTF-8, so a text cut between its characters gives the same bytes piece by
// piece. The text to write is json itself or, rewritten, the scratch text.
std::string_view forSink(const Sink* sink, std::string_view json, std::string& scratch) {
  if (!IsTerminal(sink)) return json;
  // 0xC2 leads every C1 control.
  if (json.find('\xC2') == std::string_view::npos &&
      json.find_first_of(security::kBidiControlLeads) == std::string_view::npos) {
    return json;
  }
  std::string& out = scratch;
  out.clear();
  out.reserve(json.size() + json.size() / 8);
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (static_cast<unsigned char>(json[i]) >= 0xC2) {
      char32_t code = 0;
      const std::size_t n = json::utf8::DecodeAt(json, i, code);
      if (n != 0 && ((code >= 0x80 && code <= 0x9F) || security::IsBidiControl(code))) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        i += n - 1;
        continue;
      }
    }
    out += json[i];
  }
  return out;
}

Status writeForSink(Sink* sink, std::string_view json) {
  std::string scratch;
  return writeBytes(sink, forSink(sink, json, scratch));
}

// The JSON of a result and a line feed, its strings masked while they are
// written.
json::WriteOptions resultOptions(const security::SecretMask& mask, int indent) {
  json::WriteOptions opts;
  opts.indent = indent;
  if (!mask.Empty()) opts.filter = &mask;
  opts.final_newline = true;
  return opts;
}

std::string encodedResult(const json::Value& v, const security::SecretMask& mask, int indent) {
  return json::Write(v, resultOptions(mask, indent));
}

// A large result goes out in writes of about 256 KiB, so that it is never
// held whole as text beside its value: cut just before a line feed between
// two tokens (JSON lines also just before a comma between two tokens), which
// the masking sinks, masking each write on its own, see as they would see
// the whole, unless a secret holds a line feed (or that comma); the text
// then goes in one write.
std::size_t pieceBytes(const security::SecretMask& mask, bool commas = false) {
  return mask.SpansLines() || (commas && mask.Holds(',')) ? SIZE_MAX : std::size_t{256} * 1024;
}

// The indented JSON of a result, written as it is made, in pieces.
Status writeIndentedResult(Sink* out, const json::Value& v, const security::SecretMask& mask) {
  Status status;
  std::string scratch;
  json::WritePieces(v, resultOptions(mask, 2), pieceBytes(mask), [&](std::string_view text) {
    status = writeBytes(out, forSink(out, text, scratch));
    return status.has_value();
  });
  return status;
}

// The summary line of JSON lines, after the items.
std::string summaryLine(const model::Envelope& env, const security::SecretMask& mask) {
  json::Value summary = json::Value::MakeObject({
      {"command", json::Value::String(env.command)},
      {"context", model::ToJSON(env.context)},
      {"page", env.page ? model::ToJSON(*env.page) : json::Value::Null()},
      {"schema_version", json::Value::String(model::kJSONLinesSchema)},
      {"type", json::Value::String("summary")},
      {"warnings", model::StringList(env.warnings)},
  });
  return encodedResult(summary, mask, 0);
}

// The line of the item of JSON lines at sequence (from 1).
json::Value itemLine(json::Value item, int64_t sequence) {
  // Members added one by one: a list written in braces would be copied.
  json::Value::Object members;
  members.reserve(4);
  members.emplace_back("item", std::move(item));
  members.emplace_back("schema_version", json::Value::String(model::kJSONLinesSchema));
  members.emplace_back("sequence", json::Value::Int(sequence));
  members.emplace_back("type", json::Value::String("item"));
  return json::Value::MakeObject(std::move(members));
}

// JSON lines: one line per item of the data, then a summary line. The
// summary is prepared before the first write; a failed write stops the
// output and keeps the lines written. Data that is a list gives one item per
// element (the items are taken from it, never copied); any other data is
// the one item.
Status writeJSONLines(Sink* out, model::Envelope& env, const security::SecretMask& mask) {
  const std::string summary = summaryLine(env, mask);
  json::Value::Array single;
  if (!env.data.IsArray()) single.push_back(std::move(env.data));
  const std::span<json::Value> items = single.empty() ? env.data.Items() : std::span(single);
  int64_t sequence = 0;
  const json::WriteOptions options = resultOptions(mask, 0);
  std::string text;  // one line at a time, in the room of the longest so far
  for (json::Value& item : items) {
    text.clear();
    json::Append(text, itemLine(std::move(item), ++sequence), options);
    if (Status s = writeForSink(out, text); !s) return s;
  }
  return writeForSink(out, summary);
}

// The JSON lines of a result whose data is JSON text, written as the lines of
// its parsed value would be without parsing it into one: the text of an item
// line is the line of a null item cut around that null and around its
// sequence number, whose place is just before the last member ("type", too
// short to be masked). Pieces are cut between lines and before commas, so a
// line of a large value is not held whole either. Nothing is written, and no
// status given, when the text is declined or is not JSON.
// How the data's text is reformatted into lines: the text of the data
// (ReformatLines) or the texts of its items (ReformatItemLines).
using LinesReformat = std::function<Result<json::Reformatted>(
    const json::WriteOptions&, const json::LineFrame&, std::size_t, const json::PieceWriter&)>;

std::optional<Status> writeLinesAroundText(const Writer& w, const model::Envelope& env,
                                           const security::SecretMask& mask,
                                           const LinesReformat& reformat) {
  const std::string summary = summaryLine(env, mask);
  const std::string frame = encodedResult(itemLine(json::Value(), 0), mask, 0);
  constexpr std::string_view kItem = "{\"item\":null";
  constexpr std::string_view kLast = "0,\"type\":\"item\"}\n";
  if (frame.rfind(kItem, 0) != 0 || !std::string_view(frame).ends_with(kLast)) {
    return std::nullopt;
  }
  const std::string_view middle =
      std::string_view(frame).substr(kItem.size(), frame.size() - kItem.size() - kLast.size());
  std::string after;
  json::LineFrame lines{std::string_view(frame).substr(0, kItem.size() - 4),
                        [&](std::size_t n) -> std::string_view {
                          after.assign(middle);
                          after += fmt::format_int(n).c_str();
                          after += kLast.substr(1);
                          return after;
                        }};
  Sink* out = w.Out.get();
  Status status;
  std::string scratch;
  auto put = [&](std::string_view piece) {
    status = writeBytes(out, forSink(out, piece, scratch));
    return status.has_value();
  };
  auto written = reformat(resultOptions(mask, 0), lines, pieceBytes(mask, true), put);
  if (!written || *written == json::Reformatted::Declined) return std::nullopt;
  if (!status) return status;
  return writeForSink(out, summary);
}

// The JSON mode's result whose data is JSON text, written as the data's
// parsed value would be without parsing it into one: the envelope is written
// around it with null data, whose place is where its one member "data" starts
// a line of its own (a raw line break is never part of a string). Nothing is
// written, and no status given, when the text is declined or is not JSON.
// How the data's text is reformatted in pieces at the data's depth: the text
// of the data (ReformatPieces) or the texts of its items (ReformatItemPieces).
using PiecesReformat = std::function<Result<json::Reformatted>(
    const json::WriteOptions&, int, std::size_t, const json::PieceWriter&)>;

std::optional<Status> writeAroundText(const Writer& w, model::Envelope& env,
                                      const security::SecretMask& mask,
                                      const PiecesReformat& reformat) {
  env.data = json::Value();
  const std::string around = encodedResult(model::ToJSON(std::move(env)), mask, 2);
  constexpr std::string_view kPlace = "\n  \"data\": null";
  const std::size_t at = around.find(kPlace);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t split = at + kPlace.size() - 4;
  Sink* out = w.Out.get();
  Status status;
  bool started = false;
  std::string scratch;
  auto put = [&](std::string_view piece) {
    if (!started) {
      started = true;
      status = writeForSink(out, std::string_view(around).substr(0, split));
      if (!status) return false;
    }
    status = writeBytes(out, forSink(out, piece, scratch));
    return status.has_value();
  };
  json::WriteOptions options = resultOptions(mask, 2);
  options.final_newline = false;
  auto written = reformat(options, 1, pieceBytes(mask), put);
  if (!written || *written == json::Reformatted::Declined) return std::nullopt;
  if (!status) return status;
  return writeForSink(out, std::string_view(around).substr(split + 4));
}

// The result of JSON or JSON lines mode whose data is written from its
// text by one of the two reformats, around the envelope without data (its
// warnings masked); nothing is written, and no status given, when the text
// is declined or is not JSON.
std::optional<Status> writeAroundTexts(const Writer& w, const model::Envelope& env,
                                       const std::string& mode, const PiecesReformat& pieces,
                                       const LinesReformat& lines) {
  const std::shared_ptr<const security::SecretMask> mask = security::CredentialSecretMask();
  model::Envelope around = env;  // no data yet: small
  for (std::string& warning : around.warnings) mask->Mask(warning);
  return mode == "json" ? writeAroundText(w, around, *mask, pieces)
                        : writeLinesAroundText(w, around, *mask, lines);
}

// Whether JSON text is null alone: its data is then what decoding gives.
bool nullText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t from = text.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return false;
  const std::size_t to = text.find_last_not_of(kSpace);
  return text.substr(from, to - from + 1) == "null";
}

// Writes the envelope by the effective mode for results; its data is
// consumed.
Status writeResult(const Writer& w, model::Envelope& env) {
  const std::shared_ptr<const security::SecretMask> mask = security::CredentialSecretMask();
  for (std::string& warning : env.warnings) mask->Mask(warning);
  const std::string mode = w.EffectiveMode(false);
  if (mode == "json") {
    return writeIndentedResult(w.Out.get(), model::ToJSON(std::move(env)), *mask);
  }
  if (mode == "jsonl") return writeJSONLines(w.Out.get(), env, *mask);
  if (HumanMode(mode)) {
    // Masked before it is laid out: wrapping may cut a secret in two.
    mask->Mask(env.data);
    return humanResult(w, env, mode == "table");
  }
  return clierr::Fail(clierr::Field("output", kResultModes));
}

}  // namespace

bool HumanMode(std::string_view mode) {
  return mode == "text" || mode == "table";
}

std::string Writer::EffectiveMode(bool content) const {
  if (!Mode.empty() && Mode != "auto") return Mode;
  if (IsTerminal(Out.get())) return "text";
  return content ? "raw" : "json";
}

bool Writer::HumanResults() const {
  return HumanMode(EffectiveMode(false));
}

Status Writer::Result(std::string_view command, const model::Context& context, json::Value data,
                      std::optional<model::Page> page, std::vector<std::string> warnings) const {
  model::Envelope env;
  env.command = std::string(command);
  env.context = context;
  env.data = std::move(data);
  env.page = std::move(page);
  env.warnings = std::move(warnings);
  return writeResult(*this, env);
}

Status Writer::ResultOfText(std::string_view command, const model::Context& context,
                            std::string_view text, const json::ParseOptions& parse,
                            const std::function<json::Value()>& decode,
                            std::vector<std::string> warnings) const {
  model::Envelope env;
  env.command = std::string(command);
  env.context = context;
  env.warnings = std::move(warnings);
  const std::string mode = EffectiveMode(false);
  if ((mode == "json" || mode == "jsonl") && !nullText(text)) {
    std::optional<Status> s = writeAroundTexts(
        *this, env, mode,
        [&](const json::WriteOptions& write, int depth, std::size_t piece,
            const json::PieceWriter& put) {
          return json::ReformatPieces(text, parse, write, depth, piece, put);
        },
        [&](const json::WriteOptions& write, const json::LineFrame& lines, std::size_t piece,
            const json::PieceWriter& put) {
          return json::ReformatLines(text, parse, write, lines, piece, put);
        });
    if (s) return *s;
  }
  env.data = decode();
  return writeResult(*this, env);
}

Status Writer::ResultOfItems(std::string_view command, const model::Context& context,
                             const std::vector<std::string>& items, const json::ParseOptions& parse,
                             std::optional<model::Page> page,
                             const std::function<quinda::Result<json::Value>(std::size_t)>& item,
                             std::vector<std::string> warnings) const {
  model::Envelope env;
  env.command = std::string(command);
  env.context = context;
  env.page = std::move(page);
  env.warnings = std::move(warnings);
  const std::string mode = EffectiveMode(false);
  if (mode == "json" || mode == "jsonl") {
    std::optional<Status> s = writeAroundTexts(
        *this, env, mode,
        [&](const json::WriteOptions& write, int depth, std::size_t piece,
            const json::PieceWriter& put) {
          return json::ReformatItemPieces(items, parse, write, depth, piece, put);
        },
        [&](const json::WriteOptions& write, const json::LineFrame& lines, std::size_t piece,
            const json::PieceWriter& put) {
          return json::ReformatItemLines(items, parse, write, lines, piece, put);
        });
    if (s) return *s;
  }
  if (HumanMode(mode)) {
    // Each item masked as it is made, as writeResult masks the whole data.
    const std::shared_ptr<const security::SecretMask> mask = security::CredentialSecretMask();
    model::Envelope around = env;  // no data: small
    for (std::string& warning : around.warnings) mask->Mask(warning);
    auto masked = [&](std::size_t i) {
      quinda::Result<json::Value> v = item(i);
      if (v) mask->Mask(*v);
      return v;
    };
    std::optional<Status> s =
        humanResultOfItems(*this, around, items.size(), masked, pieceBytes(*mask));
    if (s) return *s;
  }
  json::Value list = json::Value::MakeArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    quinda::Result<json::Value> v = item(i);
    if (!v) return Fail(v.error());
    list.Push(std::move(*v));
  }
  env.data = std::move(list);
  return writeResult(*this, env);
}

Status Writer::Result(const model::Envelope& envelope) const {
  model::Envelope env = envelope;
  return writeResult(*this, env);
}

Status Writer::Result(model::Envelope&& envelope) const {
  return writeResult(*this, envelope);
}

Status Writer::ValidateContentOutput() const {
  const std::string mode = EffectiveMode(true);
  if (mode == "text") return {};
  if (mode == "raw") {
    if (IsTerminal(Out.get()) && !UnsafeTTY) {
      return clierr::Fail(clierr::New(
          "raw_tty_refused",
          "refusing exact untrusted bytes on a TTY; pipe output or use --unsafe-tty", 9));
    }
    return {};
  }
  return clierr::Fail(clierr::Field("output", kContentModes));
}

Status Writer::Content(std::string_view bytes, std::string_view exact, bool masked) const {
  if (Status s = ValidateContentOutput(); !s) return s;
  if (EffectiveMode(true) != "raw") return writeBytes(Out.get(), security::SanitizeTerminal(bytes));
  const auto altered = [this] { return Out ? Out->Altered() : 0; };
  const std::size_t before = altered();
  Status written = writeBytes(Out.get(), bytes);
  if ((masked || altered() != before) && !toldNotExact) {
    toldNotExact = true;
    std::string warning =
        "Warning: the output is not the exact bytes: secrets of the login in it are shown as " +
        std::string(security::kRedacted) + ".";
    if (!exact.empty()) warning += " " + std::string(exact);
    (void)writeBytes(Err.get(), warning + "\n");
  }
  return written;
}

void Writer::Error(const quinda::Error& failure) const {
  const quinda::Error err = WithoutSecrets(failure, security::CredentialSecretForms());
  if (EffectiveMode(false) == "json" || Mode == "jsonl") {
    (void)writeForSink(Err.get(), compactJSON(model::ToJSON(EnvelopeForError(err))) + "\n");
    return;
  }
  (void)writeBytes(Err.get(), humanErrorLines(err));
}

int Writer::textWidth() const {
  std::optional<int> cols = TerminalColumns(Out.get());
  if (!cols) return 80;
  if (*cols > 100) return 100;
  if (*cols < 20) return 80;
  return *cols;
}

quinda::Error WithoutSecrets(const quinda::Error& err, const std::vector<std::string>& forms) {
  if (forms.empty()) return err;
  std::shared_ptr<const clierr::Error> rec = clierr::PublicError(err);
  // A record without a message shows its cause's text, which is written too.
  std::string message = security::WithoutSecrets(rec->Message, forms);
  if (message.empty()) {
    if (std::string text = rec->Text(), clean = security::WithoutSecrets(text, forms);
        clean != text) {
      message = std::move(clean);
    }
  }
  auto clean = clierr::Wrap(rec->Code, std::move(message), rec->ExitCode, err);
  clean->HTTPStatus = rec->HTTPStatus;
  if (rec->Upstream) clean->Upstream = security::WithoutSecrets(*rec->Upstream, forms);
  clean->Retryable = rec->Retryable;
  clean->Outcome = rec->Outcome;
  clean->TraceID = security::WithoutSecrets(rec->TraceID, forms);
  for (const std::string& line : rec->Reconciliation) {
    clean->Reconciliation.push_back(security::WithoutSecrets(line, forms));
  }
  for (model::RecoveryAction action : rec->Actions) {
    for (std::string& word : action.argv) word = security::WithoutSecrets(std::move(word), forms);
    clean->Actions.push_back(std::move(action));
  }
  return clierr::ToError(std::move(clean));
}

model::ErrorEnvelope EnvelopeForError(const quinda::Error& err) {
  std::shared_ptr<const clierr::Error> rec = clierr::PublicError(err);
  model::ErrorEnvelope env;
  env.code = rec->Code;
  env.message = rec->Message;
  env.http_status = rec->HTTPStatus;
  env.upstream = rec->Upstream;
  env.retryable = rec->Retryable;
  env.outcome = rec->Outcome;
  env.trace_id = rec->TraceID;
  env.reconciliation = rec->Reconciliation;
  env.actions = rec->Actions;
  return env;
}

std::string humanErrorLines(const quinda::Error& err) {
  std::shared_ptr<const clierr::Error> rec = clierr::PublicError(err);
  std::string out = security::SanitizeTerminal("quinda: " + rec->Text());
  out += "\n";
  if (!rec->Outcome.empty()) out += "  outcome: " + humanText(outcomeSentence(rec->Outcome)) + "\n";
  if (!rec->Reconciliation.empty()) {
    out += "  Next steps:\n";
    for (const std::string& step : rec->Reconciliation) out += "    " + humanText(step) + "\n";
  }
  // The way on a person reads, on one line: an action with a sentence of its
  // own, with the command as it can be pasted.
  for (const model::RecoveryAction& action : rec->Actions) {
    std::string_view sentence = actionSentence(action.code);
    if (sentence.empty()) continue;
    out += "  " + std::string(sentence) + " " + humanText(shell::Line(action.argv)) + "\n";
  }
  if (!rec->Code.empty()) out += "  code: " + security::SanitizeTerminal(rec->Code) + "\n";
  if (rec->HTTPStatus != 0) out += fmt::format("  http_status: {}\n", rec->HTTPStatus);
  if (rec->Upstream) out += "  upstream: " + humanValue(*rec->Upstream) + "\n";
  if (!rec->TraceID.empty())
    out += "  trace_id: " + security::SanitizeTerminal(rec->TraceID) + "\n";
  if (rec->Retryable) out += "  retryable: true\n";
  return out;
}

}  // namespace quinda::output
