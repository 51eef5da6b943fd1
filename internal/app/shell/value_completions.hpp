// Shell completion of option values and arguments that come from a closed
// set, and of the names saved on this machine. Saved names are read from the
// local configuration only: completion never opens the keychain or the
// network.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "internal/cli/candidates.hpp"

namespace quinda::app {

// The local permission policies a login can hold, and the action presets of
// an agent connection.
inline constexpr std::array<std::string_view, 4> kPolicyNames = {"automation", "review-write",
                                                                 "read-only", "admin"};
inline constexpr std::array<std::string_view, 3> kPermissionPresets = {"development", "review",
                                                                       "read-only"};

// The --output modes a command of this output kind accepts.
std::span<const std::string_view> allowedOutputModes(std::string_view kind);

// --output: the modes the command being completed accepts.
cli::CompletionFunc outputModeCompletion();

// Exactly these words, never file names.
cli::CompletionFunc wordCompletion(std::span<const std::string_view> words);

// The words that words() gives, for the first positional argument; nothing,
// and never file names, for the others. words is asked only when a word is
// completed, so a set that takes work to build costs nothing otherwise.
cli::CompletionFunc firstArgumentCompletion(std::span<const std::string_view> (*words)());

// The saved login names, the default one described as such; with
// first_argument_only, offered for the first positional argument alone.
cli::CompletionFunc savedLoginCompletion(bool first_argument_only = false);

}  // namespace quinda::app
