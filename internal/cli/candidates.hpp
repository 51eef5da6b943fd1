// What a completion function gives back: candidate words with optional
// descriptions and a directive telling the shell script how to treat them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quinda::cli {

class Command;

// Bits of the completion directive, the integer after ':' on the last line of
// a completion answer; the shell scripts read them.
enum Directive : unsigned {
  kDirectiveDefault = 0,        // complete files when there is no candidate
  kDirectiveError = 1,          // something went wrong; complete nothing
  kDirectiveNoSpace = 2,        // add no space after the completed word
  kDirectiveNoFileComp = 4,     // never fall back to file names
  kDirectiveFilterFileExt = 8,  // candidates are file extensions to filter by
  kDirectiveFilterDirs = 16,    // complete directories only
  kDirectiveKeepOrder = 32,     // keep the candidates' order
};

struct Candidate {
  std::string value;
  std::string description;  // empty: none
};

struct Completions {
  std::vector<Candidate> candidates;
  unsigned directive = kDirectiveDefault;
};

// Completes the word to_complete (possibly empty) for a command that has
// already received the positional arguments args.
using CompletionFunc = std::function<Completions(Command& cmd, const std::vector<std::string>& args,
                                                 const std::string& to_complete)>;

// A completion function offering fixed words (with descriptions where given)
// that start with the word being completed, and no file names.
CompletionFunc FixedCompletions(std::vector<Candidate> words,
                                unsigned directive = kDirectiveNoFileComp);

// "ShellCompDirectiveNoFileComp" and friends, joined by ", ", as the protocol
// reports the directive on standard error.
std::string DirectiveNames(unsigned directive);

}  // namespace quinda::cli
