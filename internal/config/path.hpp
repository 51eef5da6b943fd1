// Where the configuration document lives.
//
// The configuration folder is $XDG_CONFIG_HOME/quinda when that variable is
// an absolute path, else $HOME/.config/quinda; the document is "config.json"
// in it. The side files, the
// per-user usage lease and the named agent connection files are found from
// the same folder.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::config {

inline constexpr std::string_view kConfigFileName = "config.json";

// The document path, cleaned of duplicate and trailing separators. Fails with
// "$HOME is not defined" when neither a usable XDG_CONFIG_HOME nor HOME is set.
// Creates nothing.
Result<std::string> Path();

// The folder part of a path (as the folder of Path()).
std::string DirName(std::string_view path);

// Lexical clean-up of a slash-separated path: duplicate separators, "." and
// resolvable ".." elements and a trailing separator are removed.
std::string CleanPath(std::string_view path);

// Joins the parts with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace quinda::config
