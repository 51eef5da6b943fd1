/*
 * Builds the functions that answer shell completion, from fixed word lists or from the profile
 * names in the local configuration. Each factory returns a closure that does its work only when a
 * word is completed, keeps the candidates that start with the typed prefix, and tells the shell
 * not to offer file names.
 */
#include "internal/app/shell/value_completions.hpp"

#include <array>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {
namespace {

// Static storage matters here: allowedOutputModes hands out spans that point into these arrays.
constexpr std::array<std::string_view, 5> kDataOutputModes = {"auto", "json", "jsonl", "text",
                                                              "table"};
constexpr std::array<std::string_view, 3> kContentOutputModes = {"auto", "text", "raw"};
constexpr std::array<std::string_view, 6> kEveryOutputMode = {"auto", "json",  "jsonl",
                                                              "text", "table", "raw"};

// Case-sensitive and in list order: "js" gives "json" and "jsonl", and an empty prefix gives every
// word.
cli::Completions matching(std::span<const std::string_view> words, const std::string& prefix) {
  cli::Completions out;
  out.directive = cli::kDirectiveNoFileComp;
  for (std::string_view w : words) {
    if (w.starts_with(prefix)) out.candidates.push_back({std::string(w), ""});
  }
  return out;
}

}  // namespace

std::span<const std::string_view> allowedOutputModes(std::string_view kind) {
  if (kind == "content") return kContentOutputModes;
  if (kind == "api" || kind == "protocol") return kEveryOutputMode;
  // An empty or unknown kind also ends up here.
  return kDataOutputModes;
}

cli::CompletionFunc outputModeCompletion() {
  // The kind is read from the command being completed, so one function can serve commands of
  // different kinds.
  return [](cli::Command& cmd, const std::vector<std::string>&, const std::string& prefix) {
    return matching(allowedOutputModes(cmd.Annotation(kOutputKind)), prefix);
  };
}

cli::CompletionFunc wordCompletion(std::span<const std::string_view> words) {
  // Captures the span, not the words, so the caller's array must outlive the returned function.
  return [words](cli::Command&, const std::vector<std::string>&, const std::string& prefix) {
    return matching(words, prefix);
  };
}

cli::CompletionFunc firstArgumentCompletion(std::span<const std::string_view> (*words)()) {
  return [words](cli::Command&, const std::vector<std::string>& args, const std::string& prefix) {
    // A non-empty args means the first argument is already given; words is then not called.
    if (!args.empty()) return matching({}, prefix);
    return matching(words(), prefix);
  };
}

cli::CompletionFunc savedLoginCompletion(bool first_argument_only) {
  return [first_argument_only](cli::Command&, const std::vector<std::string>& args,
                               const std::string& prefix) {
    cli::Completions out;
    out.directive = cli::kDirectiveNoFileComp;
    // Returns before the configuration is loaded, so later arguments cost no file read.
    if (first_argument_only && !args.empty()) return out;
    // An unreadable configuration offers nothing; the command itself reports it.
    auto rc = config::LoadRuntime();
    if (!rc) return out;
    for (const auto& [name, profile] : rc->Profiles) {
      if (name.starts_with(prefix)) {
        out.candidates.push_back({name, name == rc->ActiveProfile ? "default login" : ""});
      }
    }
    return out;
  };
}

}  // namespace quinda::app
