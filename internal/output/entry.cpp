/*
 * Turns the command line into one result and an exit code. RunEntry has parseArgs fill a Parsed,
 * then run chooses between help, an error and the version result. Failures travel back as a Status
 * instead of being printed where they occur, so RunEntry can hand the one error to ReportFailure.
 * The Parsed is declared outside the try block because the report needs the output mode and
 * terminal setting read before the failure.
 */
#include "internal/output/entry.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "internal/clierr/error.hpp"
#include "internal/output/encode.hpp"

namespace quinda::output {
namespace {

// Also the order in which checkDataOutput lists the choices. The mode raw, which the root help
// names for content, is not here, so version -o raw is refused.
constexpr std::array<std::string_view, 5> kDataModes = {"auto", "json", "jsonl", "text", "table"};

constexpr const char* kRootHelp =
    "Secure, agent-first Bitbucket Cloud CLI\n"
    "\n"
    "Usage:\n"
    "  quinda [command]\n"
    "\n"
    "Examples:\n"
    "  quinda login\n"
    "  quinda pr list --repo workspace/repository\n"
    "\n"
    "Available Commands:\n"
    "  version     Show the installed version and build information.\n"
    "\n"
    "Flags:\n"
    "  -o, --output string   result format: auto, json, jsonl, text, table; content: auto, text, "
    "raw (default \"auto\")\n"
    "      --unsafe-tty      allow exact untrusted bytes on a terminal\n";

constexpr const char* kVersionHelp =
    "Show the installed version and build information.\n"
    "\n"
    "Usage:\n"
    "  quinda version [flags]\n"
    "\n"
    "Examples:\n"
    "  quinda version\n";

struct Parsed {
  std::string mode = "auto";
  bool unsafe_tty = false;
  bool help = false;
  std::vector<std::string> words;  // command words and positional arguments
};

quinda::Error flagError(std::string_view first_line, std::string_view path) {
  return clierr::ToError(
      clierr::New("invalid_flag", fmt::format("{}\n  Run: {} --help", first_line, path), 2));
}

// Depends on the words read so far: an unknown option before version is reported for quinda, one
// after it for quinda version.
std::string pathOf(const Parsed& p) {
  return !p.words.empty() && p.words.front() == "version" ? "quinda version" : "quinda";
}

// Reads the persistent flags wherever they stand. The parsed state is kept
// even on failure, so the error is reported in the mode parsed so far.
Status parseArgs(const std::vector<std::string>& args, Parsed& p) {
  // Each takes a value, which is consumed so that it does not become a command word, but is not
  // kept.
  static constexpr std::array<std::string_view, 3> kValueFlags = {"profile", "repo", "remote"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after -- is a word, even if it starts with a dash.
      p.words.insert(p.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "-h" || a == "--help") {
      p.help = true;
      continue;
    }
    // A lone dash fails the size test and is taken as a word.
    if (a.size() > 1 && a[0] == '-') {
      std::string name;
      std::optional<std::string> value;
      if (a.starts_with("--")) {
        std::string_view body = std::string_view(a).substr(2);
        auto eq = body.find('=');
        name = std::string(body.substr(0, eq));
        if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
      } else if (a[1] == 'o') {
        name = "output";
        // Both -ojson and -o=json give json; a bare -o leaves value unset, so the next argument is
        // taken below.
        if (a.size() > 2) value = a.substr(a[2] == '=' ? 3 : 2);
      } else {
        return Fail(flagError(
            fmt::format("Unrecognized option. Check the options for {}.", pathOf(p)), pathOf(p)));
      }
      if (name == "unsafe-tty") {
        // The next argument is never taken as the value: in version --unsafe-tty false, the word
        // false becomes a positional argument and run rejects it.
        if (!value || *value == "true" || *value == "1") {
          p.unsafe_tty = true;
        } else if (*value == "false" || *value == "0") {
          p.unsafe_tty = false;
        } else {
          return Fail(flagError("--unsafe-tty needs true or false.", pathOf(p)));
        }
        continue;
      }
      bool known = name == "output";
      for (std::string_view f : kValueFlags) known = known || name == f;
      if (!known) {
        return Fail(flagError(
            fmt::format("Unrecognized option. Check the options for {}.", pathOf(p)), pathOf(p)));
      }
      if (!value) {
        if (i + 1 >= args.size()) {
          return Fail(flagError(fmt::format("--{} needs a value.", name), pathOf(p)));
        }
        // Taken whatever it looks like, so --output --help sets the mode to --help. Advancing i
        // keeps the value from being read again as an argument.
        value = args[++i];
      }
      // The last --output wins. The mode is not checked here but in run, once the command is
      // known.
      if (name == "output") p.mode = *value;
      continue;
    }
    p.words.push_back(a);
  }
  return {};
}

// Collects the choices while searching, so the list is complete exactly when no mode matched.
Status checkDataOutput(std::string_view mode, std::string_view path) {
  std::string allowed;
  for (std::string_view m : kDataModes) {
    if (m == mode) return {};
    if (!allowed.empty()) allowed += ", ";
    allowed += m;
  }
  return clierr::Fail(clierr::Field(
      "output",
      fmt::format("For {}, choose {}. Run {} --help for guidance.", path, allowed, path)));
}

Status run(const Parsed& p, const Writer& w, const BuildInfo& build) {
  if (p.words.empty()) return writeBytes(w.Out.get(), kRootHelp);
  if (p.words.front() != "version") {
    return clierr::Fail(
        clierr::New("unknown_command", "Unrecognized command.\n  Run: quinda --help", 2));
  }
  // Help comes before the argument and mode checks, so version extra --help still prints help. An
  // unknown command has already failed above, even with --help.
  if (p.help) return writeBytes(w.Out.get(), kVersionHelp);
  if (p.words.size() > 1) {
    return clierr::Fail(clierr::New("invalid_arguments",
                                    "Check the arguments for quinda version.\n"
                                    "  Usage: quinda version\n"
                                    "  Example: quinda version\n"
                                    "  Help: quinda version --help",
                                    2));
  }
  if (Status s = checkDataOutput(p.mode, "quinda version"); !s) return s;
  return WriteVersion(w, build);
}

}  // namespace

json::Value VersionData(const BuildInfo& build) {
  return json::Value::MakeObject({{"build_date", json::Value::String(build.date)},
                                  {"commit", json::Value::String(build.commit)},
                                  {"version", json::Value::String(build.version)}});
}

Status WriteVersion(const Writer& w, const BuildInfo& build) {
  return w.Result("version", model::Context{}, VersionData(build));
}

int ReportFailure(std::shared_ptr<Sink> out, std::shared_ptr<Sink> err, std::string mode,
                  bool unsafe_tty, const quinda::Error& failure) {
  Writer report{std::move(out), std::move(err), std::move(mode), unsafe_tty};
  report.Error(failure);
  return clierr::Exit(failure);
}

int RunEntry(const std::vector<std::string>& args, std::shared_ptr<Sink> out,
             std::shared_ptr<Sink> err, const BuildInfo& build) {
  Parsed p;
  Status s;
  try {
    s = parseArgs(args, p);
    if (s && p.help && p.words.empty()) {
      s = writeBytes(out.get(), kRootHelp);
    } else if (s) {
      s = run(p, Writer{out, err, p.mode, p.unsafe_tty}, build);
    }
  } catch (...) {
    // Reported in the mode parsed so far; the exception's text is never shown.
    s = Fail("unhandled exception");
  }
  // A help text that could not be written in full is a failure too and goes on to the report.
  if (s) return 0;
  return ReportFailure(out, err, p.mode, p.unsafe_tty, s.error());
}

}  // namespace quinda::output
