// The result writer: the one place where a command's outcome becomes bytes.
// Results go to Out (standard output) and errors to Err (standard error); the
// output mode chooses JSON, JSON lines, human text or tables, and exact or
// sanitised content.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/output/sink.hpp"

namespace quinda::output {

// Whether the mode writes for a person: "text" or "table".
bool HumanMode(std::string_view mode);

struct Writer {
  std::shared_ptr<Sink> Out;
  std::shared_ptr<Sink> Err;
  std::string Mode;  // "auto", "json", "jsonl", "text", "table" or "raw"; empty is "auto"
  bool UnsafeTTY = false;
  // Whether Content warned already that its bytes are not the exact ones.
  mutable bool toldNotExact = false;

  // The mode as chosen, or for "auto" what Out calls for: "text" on a
  // terminal, else "json" for results and "raw" for content. Unknown modes
  // are returned unchanged.
  std::string EffectiveMode(bool content) const;
  // Whether results are written for a person (HumanMode of the mode for results).
  bool HumanResults() const;

  // How secrets stay out of what is written: MaskingSink (sink.hpp).

  // Writes a result envelope by the effective mode for results. An unknown
  // mode is the field error for "output"; write errors are returned.
  Status Result(std::string_view command, const model::Context& context, json::Value data,
                std::optional<model::Page> page = std::nullopt,
                std::vector<std::string> warnings = {}) const;
  Status Result(const model::Envelope& envelope) const;
  Status Result(model::Envelope&& envelope) const;  // takes the data, copies nothing
  // A result whose data is JSON text passed on whole (an answer): in JSON mode
  // the text is written into the envelope, and in JSON lines mode as lines,
  // as its parsed value would be, without parsing it into one; otherwise, and
  // when only the parsed value
  // is written the same way (a repeated key, text that is not JSON or is
  // null), the data is what decode makes of the text.
  Status ResultOfText(std::string_view command, const model::Context& context,
                      std::string_view text, const json::ParseOptions& parse,
                      const std::function<json::Value()>& decode,
                      std::vector<std::string> warnings = {}) const;

  // A result whose data is the list of the items' JSON texts (the items of a
  // paged answer, each as it came), item(i) the value of the ith: in JSON
  // and JSON lines mode the items are written from their texts as
  // ResultOfText writes the text of that list, and in the human modes the
  // generic table is made one item at a time, without making the list's
  // text or value; otherwise, and when only the parsed items are written the
  // same way, the data is the list of every item(i), and the failure of one
  // is returned with nothing written.
  Status ResultOfItems(std::string_view command, const model::Context& context,
                       const std::vector<std::string>& items, const json::ParseOptions& parse,
                       std::optional<model::Page> page,
                       const std::function<quinda::Result<json::Value>(std::size_t)>& item,
                       std::vector<std::string> warnings = {}) const;

  // Checks that content can be written in the effective mode for content.
  Status ValidateContentOutput() const;
  // Writes exact bytes ("raw") or sanitised text ("text"), nothing added.
  // Raw bytes that were masked (by Out, or before: `masked`, a window cut
  // from a masked text) are followed on Err by a warning that they are not
  // the exact bytes, and by exact, the way to them, if any; once a command,
  // however many pieces of content it writes.
  Status Content(std::string_view bytes, std::string_view exact = {}, bool masked = false) const;

  // Reports a failure on Err once: a compact error envelope line in JSON
  // modes, human lines otherwise. Never fails; write errors are ignored.
  void Error(const quinda::Error& err) const;

  // The terminal width for wrapping human text: the terminal's columns
  // clamped to 20..100 (above 100 gives 100, below 20 gives 80), else 80.
  int textWidth() const;
};

// The error envelope of the public error record (clierr::PublicError), for
// callers that send it elsewhere (the agent server's error results).
model::ErrorEnvelope EnvelopeForError(const quinda::Error& err);

// The failure with every text of its public error record free of the secret
// forms (security::SecretForms); the original stays only as the cause, which
// is never written.
quinda::Error WithoutSecrets(const quinda::Error& err, const std::vector<std::string>& forms);

}  // namespace quinda::output
