// Step logs of a Pipelines run as exact bytes: one bounded byte range, and
// following a log as the step writes it. Both cope with the two habits of
// Bitbucket's log service: a log without bytes yet is answered with HTTP 400
// instead of an empty range, and the download server behind a log may ignore
// Range and send the log from its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/pipelinex/records.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::app {

// The largest range one read asks for (32 MiB), the largest piece a follow
// asks for, and the most a follow writes in one run (1 GiB).
inline constexpr std::int64_t kMaxLogReadBytes = 33554432;
inline constexpr std::int64_t kLogFollowChunkBytes = 262144;
inline constexpr std::int64_t kMaxLogFollowBytes = 1073741824;

// What one range read gave: the bytes (possibly none), how many bytes of
// the log they stand for, the answer's status (0 when the request failed)
// and the error.
struct logRange {
  std::string bytes;
  std::int64_t length = 0;
  int status = 0;
  Error error;
  bool masked = false;  // a secret in the range is shown as [redacted]
};

// Reads exactly bytes offset .. offset+limit-1 of a step's log, or of the
// container log log_uuid when not empty, as they are (length is the count of
// the bytes). An empty log (the service's empty-range 400) reads as status
// 416 without bytes; 304, 404 and 416 come back as statuses without bytes; a
// 200 that ignored Range is cut to the range while offset+limit stays within
// 32 MiB ("log_range_ignored" beyond); "pipeline_log_range_rejected" for any
// other 400; "log_range_violated" when more bytes came than asked for.
logRange readLogBytes(const Context& ctx, const Session& session, std::string_view pipeline,
                      std::string_view step, std::int64_t offset, std::string_view log_uuid,
                      std::int64_t limit);

// The same range to be shown: read with the bytes around it that a secret
// of the credentials cut by its ends could take (SecretMask::Reach), so the
// bytes are the range masked as the whole log shows it and no two ranges
// joined hold a secret; length is still the count of the log's bytes in the
// range, where the next range starts. A range that starts at or past the
// log's end reads as status 416 without bytes, as the service answers it.
logRange readLogRange(const Context& ctx, const Session& session, std::string_view pipeline,
                      std::string_view step, std::int64_t offset, std::string_view log_uuid,
                      std::int64_t limit);

// Whether the body of an HTTP 400 is the log service's answer for a log that
// has no bytes yet.
bool bitbucketEmptyContentRange(std::string_view body);

// Whether a follow may try again after err: never after a cancellation or an
// exceeded deadline; yes for a retryable error record or a network failure.
bool retryableLogFollowError(const Error& err);

// The limits of one follow.
struct logFollowOptions {
  std::string logUUID;
  std::int64_t offset = 0;
  std::int64_t maxBytes = kMaxLogReadBytes;
  std::chrono::nanoseconds totalTime = std::chrono::minutes(10);
  std::chrono::nanoseconds idleTime = std::chrono::minutes(2);
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Keep an incomplete UTF-8 sequence at the end of a piece for the next
  // one, so text output never splits a character into replacement marks.
  bool wholeCharacters = false;
  // The secrets no piece ends inside a spelling of: the last bytes read, when
  // they may start one (at most Reach() - 1 of them), are held back until the
  // next piece or the end. Null: the credentials' (as at the start).
  std::shared_ptr<const security::SecretMask> secrets;
};

// Where a follow stands: offset is always the first byte not yet written.
struct logFollowProgress {
  std::int64_t offset = 0;
  std::int64_t written = 0;
};

// Writes new bytes of the step's log through write until the run completes
// (no error), or a limit ends it: "log_follow_timeout",
// "log_follow_idle_timeout" or "log_follow_byte_limit" (exit 8 each), the
// command context's own error, or a failed read or write. progress tells
// where to continue.
Status followPipelineLog(const Context& ctx, const Session& session, const pipelinex::Pipeline& run,
                         const std::string& step, const logFollowOptions& options,
                         const std::function<Status(std::string_view)>& write,
                         logFollowProgress& progress);

// The length of the longest prefix of bytes that does not end inside a UTF-8
// sequence still waiting for continuation bytes.
std::size_t completeUTF8Prefix(std::string_view bytes);

}  // namespace quinda::app
