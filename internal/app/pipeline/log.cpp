// `pipeline log read` and `pipeline log follow`: a step's log as exact bytes,
// one bounded range or followed until the run completes.
#include <limits>

#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/logs.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/pipeline/selection.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/cli/duration.hpp"
#include "internal/clierr/error.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

// Shared by the long help of `read` and `follow`, placed right after the short sentence; hence the
// blank line at its start.
constexpr const char* kLogHelpIntro =
    "\n\nIn a terminal, omit the run or step to choose it. Scripts need both IDs.\n"
    "Find step UUIDs with quinda pipeline step list '#123' --repo workspace/repository.\n";

// The defaults repeat those given to the flags in pipelineLogCommand, so change both together. The
// limit of 1048576 bytes is 1 MiB.
struct logReadOptions {
  std::string logUUID;
  int64_t offset = 0;
  int64_t limit = 1048576;
};

struct logFollowFlags {
  std::string logUUID;
  int64_t offset = 0;
  // The default follow budget equals the cap of a single read, 32 MiB; the flag can raise it up to
  // kMaxLogFollowBytes.
  int64_t maxBytes = kMaxLogReadBytes;
  cli::Duration totalTime = std::chrono::minutes(10);
  cli::Duration idleTime = std::chrono::minutes(2);
  cli::Duration interval = std::chrono::seconds(1);
};

// Tests whether a + b would pass the int64 maximum without forming the sum. With b = 10, a = max -
// 10 still fits and a = max - 9 does not. `b` must not be negative, or the subtraction itself
// would overflow, so callers check their ranges first.
bool overflows(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b;
}

// Keeps the session next to the run and step that were chosen through it, so later reads go to the
// same repository.
struct selectedStep {
  Session session;
  pipelinex::Pipeline run;
  std::string step;
};

// The run is settled before the step, because choosing a step needs both the run and its session.
// The parts are moved out only after both have succeeded.
Result<selectedStep> selectStep(App& app, const sessionProvider& open, const Context& ctx,
                                const std::vector<std::string>& args) {
  auto opened = openSelectedPipeline(app, open, ctx, args);
  if (!opened) return Fail(opened.error());
  auto step = selectedPipelineStep(app, ctx, opened->session, args, opened->run);
  if (!step) return Fail(step.error());
  return selectedStep{std::move(opened->session), std::move(opened->run), std::move(*step)};
}

// Arguments and range are checked before a session is opened, so a bad offset costs no request.
// The bytes are read whole, then written once.
Status runLogRead(App& app, const sessionProvider& open, const Context& ctx,
                  const std::vector<std::string>& args, const logReadOptions& opts) {
  if (Status s = pipelineArguments(args, 2, guidedSetup(app)); !s) return s;
  if (opts.offset < 0 || opts.limit < 1 || opts.limit > kMaxLogReadBytes) {
    return clierr::Fail(
        clierr::Field("range", "offset must be nonnegative and limit between 1 and 32 MiB"));
  }
  if (overflows(opts.offset, opts.limit)) {
    return clierr::Fail(clierr::Field("range", "offset plus limit is too large"));
  }
  auto sel = selectStep(app, open, ctx, args);
  if (!sel) return Fail(sel.error());
  // The result carries an error and an HTTP status separately, so the error has to be looked at
  // before the 404 check.
  logRange got = readLogRange(ctx, sel->session, sel->run.uuid, sel->step, opts.offset,
                              opts.logUUID, opts.limit);
  if (got.error) return Fail(got.error);
  if (got.status == 404) {
    return clierr::Fail(clierr::New("pipeline_log_not_found", "pipeline log is not available", 5));
  }
  // An empty range is a success without output, so a script reading in steps gets exit code 0
  // here.
  if (got.bytes.empty()) return {};
  return app.writer().Content(got.bytes, {}, got.masked);
}

// Where to continue after a follow ended early: added to the error record's
// reconciliation and, for a person, announced on standard error.
Error withResumeHint(App& app, const selectedStep& sel, const logFollowFlags& flags, int64_t offset,
                     bool midLine, const Error& err) {
  // Repeats all limits so that the continued follow behaves like this one, with only the offset
  // moved on. The byte budget starts afresh: a follow from 0 with 1000 bytes that ended at 400
  // continues at 400 with another 1000.
  std::vector<std::string> words{"log",          "follow",
                                 sel.run.uuid,   sel.step,
                                 "--offset",     std::to_string(offset),
                                 "--max-bytes",  std::to_string(flags.maxBytes),
                                 "--total-time", cli::FormatDuration(flags.totalTime),
                                 "--idle-time",  cli::FormatDuration(flags.idleTime),
                                 "--interval",   cli::FormatDuration(flags.interval)};
  if (!flags.logUUID.empty()) words.insert(words.end(), {"--log-uuid", flags.logUUID});
  const std::string line = pipelineCommandLine(sel.session, words);
  Error out = err;
  // The line is added to a copy, so the caller's error stays as it was. An error for which
  // copyRecord gives nothing is returned without the hint.
  if (auto copy = copyRecord(err)) {
    copy->Reconciliation.push_back(line);
    out = clierr::ToError(copy);
  }
  // Only the terminal text goes through SanitizeTerminal; the record keeps the command as built.
  // If standard error cannot be written, that failure is returned in place of the follow's own.
  if (app.writer().HumanResults()) {
    // On a shared terminal the hint would otherwise continue the log's last line.
    Status s = writeAll(*app.Err, std::string(midLine ? "\n" : "") + "Continue from byte " +
                                      std::to_string(offset) + ": " +
                                      security::SanitizeTerminal(line) + "\n");
    if (!s) return s.error();
  }
  return out;
}

// Validates everything before opening a session, then hands the polling to followPipelineLog and
// only supplies the sink for its bytes. Any failure of the follow itself, a reached limit included
// if it is reported as one, leaves through withResumeHint.
Status runLogFollow(App& app, const sessionProvider& open, const Context& ctx,
                    const std::vector<std::string>& args, const logFollowFlags& flags) {
  if (Status s = pipelineArguments(args, 2, guidedSetup(app)); !s) return s;
  if (flags.offset < 0 || flags.maxBytes < 1 || flags.maxBytes > kMaxLogFollowBytes) {
    return clierr::Fail(clierr::Field(
        "range", "offset must be nonnegative and max-bytes between 1 byte and 1 GiB"));
  }
  if (flags.totalTime <= cli::Duration::zero() || flags.idleTime <= cli::Duration::zero() ||
      flags.interval <= cli::Duration::zero()) {
    return clierr::Fail(
        clierr::Field("duration", "total-time, idle-time, and interval must be positive"));
  }
  // Must come after the range check, since overflows needs a byte limit that is not negative.
  if (overflows(flags.offset, flags.maxBytes)) {
    return clierr::Fail(clierr::Field("range", "offset plus max-bytes is too large"));
  }
  auto sel = selectStep(app, open, ctx, args);
  if (!sel) return Fail(sel.error());
  logFollowOptions options;
  options.logUUID = flags.logUUID;
  options.offset = flags.offset;
  options.maxBytes = flags.maxBytes;
  options.totalTime = flags.totalTime;
  options.idleTime = flags.idleTime;
  options.interval = flags.interval;
  options.wholeCharacters = app.writer().EffectiveMode(true) == "text";
  // Lives outside the call so that the offset reached is still known after a failure; the resume
  // hint starts from it.
  logFollowProgress progress;
  bool midLine = false;  // the last byte written was not a line feed
  Status done = followPipelineLog(
      ctx, sel->session, sel->run, sel->step, options,
      [&app, &midLine](std::string_view bytes) {
        // An empty chunk leaves the flag alone: after `abc` it is true, an empty chunk keeps it
        // so, and `d` with a line feed clears it.
        if (!bytes.empty()) midLine = bytes.back() != '\n';
        return app.writer().Content(bytes);
      },
      progress);
  if (done) return done;
  return Fail(withResumeHint(app, *sel, flags, progress.offset, midLine, done.error()));
}

}  // namespace

// `read` takes a copy of the session provider and `follow`, built last, takes the original by
// move. A further subcommand has to be added before that move or copy the provider too.
std::unique_ptr<cli::Command> pipelineLogCommand(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("log");
  cmd->SetShort("Read or follow the logs from a Pipeline step.")
      .SetExample("  quinda pipeline log read --help");

  auto read = std::make_unique<cli::Command>("read");
  // Shared with the run callback, because the flags store into it by raw pointer when the command
  // line is parsed.
  auto ropts = std::make_shared<logReadOptions>();
  const std::string read_short = "Read a bounded portion of a Pipeline step's log.";
  read->SetPattern("[pipeline] [step-uuid]")
      .SetShort(read_short)
      .SetLong(read_short + kLogHelpIntro +
               "Use --offset to continue from a byte position. Container logs need --log-uuid.")
      .SetExample("  quinda pipeline log read '#123' --repo workspace/repository --limit 65536")
      .SetArgs(cli::MaximumNArgs(2))
      .SetAnnotation(kOutputKind, "content");
  read->Flags().String("log-uuid", '\0', "", "explicit container log UUID", &ropts->logUUID);
  read->Flags().Int64("offset", '\0', 0, "starting byte offset", &ropts->offset);
  read->Flags().Int64("limit", '\0', 1048576, "maximum bytes", &ropts->limit);
  read->SetRun([&app, session, ropts](cli::Command& c, const std::vector<std::string>& args) {
    return runLogRead(app, session, c.Ctx(), args, *ropts);
  });
  cmd->AddCommand(std::move(read));

  auto follow = std::make_unique<cli::Command>("follow");
  // The flag defaults below repeat the member defaults of logFollowFlags, so the two need to be
  // kept equal.
  auto fopts = std::make_shared<logFollowFlags>();
  const std::string follow_short = "Follow new log output from a Pipeline step.";
  follow->SetPattern("[pipeline] [step-uuid]")
      .SetShort(follow_short)
      .SetLong(follow_short + kLogHelpIntro +
               "Following stops at the configured byte, time or idle limit.")
      .SetExample("  quinda pipeline log follow '#123' --repo workspace/repository")
      .SetArgs(cli::MaximumNArgs(2))
      .SetAnnotation(kOutputKind, "content");
  cli::FlagSet& f = follow->Flags();
  f.String("log-uuid", '\0', "", "explicit container log UUID", &fopts->logUUID);
  f.Int64("offset", '\0', 0, "starting byte offset", &fopts->offset);
  f.Int64("max-bytes", '\0', kMaxLogReadBytes, "total byte limit", &fopts->maxBytes);
  f.DurationFlag("total-time", '\0', std::chrono::minutes(10), "total follow limit",
                 &fopts->totalTime);
  f.DurationFlag("idle-time", '\0', std::chrono::minutes(2), "idle limit", &fopts->idleTime);
  f.DurationFlag("interval", '\0', std::chrono::seconds(1), "poll interval", &fopts->interval);
  follow->SetRun([&app, session = std::move(session), fopts](cli::Command& c,
                                                             const std::vector<std::string>& args) {
    return runLogFollow(app, session, c.Ctx(), args, *fopts);
  });
  cmd->AddCommand(std::move(follow));
  return cmd;
}

}  // namespace quinda::app
