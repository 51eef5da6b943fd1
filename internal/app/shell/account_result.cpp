/*
 * Delivers a command's outcome either as plain text for people or as a structured result for
 * programs.
 */
#include "internal/app/shell/account_result.hpp"

#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"

namespace quinda::app {

Status accountResult(const output::Writer& writer, std::string_view command, json::Value data,
                     std::string_view text, const model::Context& context,
                     const std::vector<std::string>& warnings) {
  if (writer.HumanResults()) {
    if (writer.Err) {
      // A failed warning write is ignored, so in this mode only the write to standard output
      // decides the returned Status.
      for (const std::string& w : warnings)
        (void)writeAll(*writer.Err, "Warning: " + setupLabel(w) + "\n");
    }
    return writeAll(*writer.Out, std::string(text) + "\n");
  }
  return writer.Result(command, context, std::move(data), std::nullopt, warnings);
}

}  // namespace quinda::app
