/*
 * Turns an error chain that holds an interrupt or a passed deadline into a record, through one
 * constant table per surface. Stopped picks the table, walks its rows from the top and builds the
 * record from the first row that matches, so the order of the rows decides when a chain holds both
 * kinds. A change to what a surface reports belongs in its rows, not in the walk.
 */
#include "internal/clierr/stop.hpp"

#include <span>
#include <string>

namespace quinda::clierr {
namespace {

constexpr std::string_view kInterrupted = "request_interrupted";
constexpr std::string_view kTimedOut = "request_timeout";

// One way a surface reports one kind of stop.
struct stopRow {
  const quinda::Error& (*kind)();  // the sentinel looked for; nullptr: any error
  std::string_view code;
  std::string_view message;
  int exitCode;
  bool retryable;
  std::string_view outcome;  // empty: none
};

// A surface's rows, in the order they are looked for, and what joins the
// caller's detail to a row's message.
struct stopTable {
  std::span<const stopRow> rows;
  std::string_view joiner;
};

constexpr stopRow kCommandStops[] = {
    {&Canceled, kInterrupted, "the command was interrupted", 130, false, {}},
    {&DeadlineExceeded, kTimedOut, "the command ran out of time", 8, true, {}},
};

// The deadline stands first here, so a chain with both stops exits with 7, where a command's exits
// with 130.
constexpr stopRow kAgentCallStops[] = {
    {&DeadlineExceeded, kTimedOut, "request timed out", 7, true, {}},
    {&Canceled, kInterrupted, "request was interrupted", 130, false, {}},
};

// The row without a sentinel matches whatever reaches it, so it must stay last; above the
// interrupt row it would report an interrupt as a timeout.
constexpr stopRow kUnsentRequestStops[] = {
    {&Canceled, kInterrupted, "the command was interrupted", 130, false, OutcomeNotSent},
    {nullptr, kTimedOut, "the command ran out of time", 8, true, OutcomeNotSent},
};

constexpr stopRow kRequestBodyReadStops[] = {
    {&Canceled, kInterrupted, "interrupted while the request body was read; nothing was sent", 130,
     false, OutcomeNotSent},
};

constexpr stopRow kMigrationInputReadStops[] = {
    {&Canceled,
     "interrupted",
     "interrupted while the migration input was read; nothing was changed",
     130,
     false,
     {}},
};

constexpr stopRow kSavedUnshownStops[] = {
    {&Canceled, kInterrupted, "the command was interrupted", 130, false, {}},
    {&DeadlineExceeded, kTimedOut, "the command ran out of time", 8, false, {}},
};

stopTable tableOf(StopSurface surface) {
  switch (surface) {
    case StopSurface::kCommand:
      return {kCommandStops, {}};
    case StopSurface::kAgentCall:
      return {kAgentCallStops, {}};
    case StopSurface::kUnsentRequest:
      return {kUnsentRequestStops, " "};
    case StopSurface::kRequestBodyRead:
      return {kRequestBodyReadStops, {}};
    case StopSurface::kMigrationInputRead:
      return {kMigrationInputReadStops, {}};
    case StopSurface::kSavedUnshown:
      return {kSavedUnshownStops, ". "};
  }
  // A value outside the enum gets no rows, and Stopped then returns nullptr.
  return {};
}

}  // namespace

Record Stopped(StopSurface surface, const quinda::Error& stop, std::string_view detail,
               quinda::Error cause) {
  // Needed before the walk: the catch-all row of kUnsentRequest would make a timeout out of an
  // empty error.
  if (!stop) return nullptr;
  const stopTable table = tableOf(surface);
  for (const stopRow& row : table.rows) {
    if (row.kind != nullptr && !stop.Is(row.kind())) continue;
    std::string message(row.message);
    if (!detail.empty()) {
      // With ". " as joiner and "The login was saved." as detail, the text becomes "the command
      // was interrupted. The login was saved."
      message += table.joiner;
      message += detail;
    }
    auto rec = Wrap(std::string(row.code), std::move(message), row.exitCode,
                    cause ? std::move(cause) : stop);
    rec->Retryable = row.retryable;
    rec->Outcome = std::string(row.outcome);
    return rec;
  }
  return nullptr;
}

}  // namespace quinda::clierr
