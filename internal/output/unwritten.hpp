// A result that could not be written whole: a write to standard output (or
// error) that the system refused, or a wait for room in a full pipe, or for an
// output file's folder that another process holds, that an interrupt or the
// deadline ended. The mark on such an error lets the command that made a
// change before (on Bitbucket, or in a saved file) say that it was made.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::output {

// Marks cause as a result that was not written; its text is cause's.
Error ResultNotWritten(Error cause);
// True when the chain holds the mark.
bool IsResultNotWritten(const Error& err);

// "output_write_failed" (exit 2) for a write to fd that failed with err:
// "Could not write the result to standard output: no space left on device"
// (standard error and other descriptors are named as such), marked as above.
// A write to standard output that failed with EPIPE is also marked as a
// reader that has gone (ReaderGone).
clierr::Record WriteFailed(int fd, int err);

// True when err is a result that could not be written only because the
// reader of standard output has gone (`quinda ... | head -c 100`) and
// nothing saved is told with it (SavedButNotShown): the command changed
// nothing, so it ends quietly, as SIGPIPE would end a filter of a pipeline
// (ReaderGoneExit). A command that made a change reports it instead.
bool ReaderGone(const Error& err);
// The exit status a shell shows for a process that SIGPIPE ended.
inline constexpr int ReaderGoneExit = 128 + 13;

// err, when it is a result that was not written, with `saved` (a sentence
// saying which local change was kept) added to what it tells: the record's
// message grows by it, and an interrupt or a deadline without a record gets
// one of its own ("request_interrupted", 130, or "request_timeout", 8:
// clierr::StopSurface::kSavedUnshown).
// Anything else comes back unchanged.
Error SavedButNotShown(const Error& err, std::string_view saved);

}  // namespace quinda::output
