#include "internal/app/pipeline/logs.hpp"

#include <algorithm>
#include <limits>

#include "internal/app/pipeline/reads.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/httpx/transport_error.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

using steady = std::chrono::steady_clock;

Error followError(const char* code, const char* message) {
  return clierr::ToError(clierr::New(code, message, 8));
}
Error followTimeout() {
  return followError("log_follow_timeout", "log follow reached total-time limit");
}

bool noContent(int status) {
  return status == 404 || status == 304 || status == 416;
}

unexpected<Error> followByteLimit() {
  return Fail(followError("log_follow_byte_limit", "log follow reached byte limit"));
}

// The path of a step's log, or of one of its logs by its UUID.
Result<std::string> logBytesPath(const Session& session, std::string_view pipeline,
                                 std::string_view step, std::string_view log_uuid) {
  std::vector<std::string> segments{"steps", std::string(step)};
  if (log_uuid.empty()) {
    segments.emplace_back("log");
  } else {
    segments.insert(segments.end(), {"logs", std::string(log_uuid)});
  }
  return pipelineBase(session, pipeline, segments);
}

// The read of limit bytes from offset; with window, its cap leaves room for
// the bytes before the offset.
bitbucket::Request logBytesRequest(std::string path, std::int64_t offset, std::int64_t limit,
                                   bool window) {
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = std::move(path);
  req.Header.Set("Accept", "*/*");
  req.Header.Set("Range",
                 "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + limit - 1));
  req.FollowDownload = true;
  req.MaxBytes = window ? offset + limit : limit;
  req.AllowedStatus = {304, 400, 404, 416};
  return req;
}

// What the answer's status makes of it: the bytes of the range, no bytes
// yet, or a refusal; more bytes than asked for are refused too.
void takeLogAnswer(bitbucket::Response& resp, std::int64_t offset, std::int64_t limit, bool window,
                   logRange& out) {
  out.status = resp.Status;
  switch (resp.Status) {
    case 400:
      if (bitbucketEmptyContentRange(resp.Body)) {
        out.status = 416;
        return;
      } else {
        auto rejected = clierr::New("pipeline_log_range_rejected",
                                    "Bitbucket rejected the requested log byte range", 7);
        rejected->HTTPStatus = 400;
        out.error = clierr::ToError(rejected);
        return;
      }
    case 304:
    case 404:
    case 416:
      return;
    case 200:
      if (offset == 0) {
        out.bytes = std::move(resp.Body);
      } else if (window) {
        if (resp.Body.size() > static_cast<std::size_t>(offset))
          out.bytes = resp.Body.substr(static_cast<std::size_t>(offset));
      } else {
        out.error = clierr::ToError(clierr::New(
            "log_range_ignored",
            "log server ignored Range at an offset beyond the bounded fallback window", 7));
        return;
      }
      break;
    default:
      out.bytes = std::move(resp.Body);
      break;
  }
  if (out.bytes.size() > static_cast<std::size_t>(limit)) {
    out.bytes.clear();
    out.error = clierr::ToError(
        clierr::New("log_range_violated", "log server returned more bytes than requested", 7));
  }
  out.length = static_cast<std::int64_t>(out.bytes.size());
}

}  // namespace

bool bitbucketEmptyContentRange(std::string_view body) {
  auto v = json::Parse(body, bitbucket::AnswerParseOptions());
  if (!v || !v->IsObject()) return false;
  const json::Value* error = v->Find("error");
  if (error == nullptr || !error->IsObject()) return false;
  const json::Value* data = error->Find("data");
  const json::Value* key = data != nullptr ? data->Find("key") : nullptr;
  const json::Value* detail = error->Find("detail");
  return key != nullptr && key->IsString() && key->Str() == "file-service.request.bad-request" &&
         detail != nullptr && detail->IsString() &&
         detail->Str() == "Content range is empty: cannot produce a valid Content-Range header";
}

logRange readLogBytes(const Context& ctx, const Session& session, std::string_view pipeline,
                      std::string_view step, std::int64_t offset, std::string_view log_uuid,
                      std::int64_t limit) {
  logRange out;
  if (offset < 0 || limit < 1 || offset > std::numeric_limits<std::int64_t>::max() - limit) {
    out.error = clierr::ToError(clierr::Field("range", "invalid or overflowing log byte range"));
    return out;
  }
  auto path = logBytesPath(session, pipeline, step, log_uuid);
  if (!path) {
    out.error = path.error();
    return out;
  }
  // A server that ignores Range sends the log from byte 0: leave room for the
  // bytes before the offset while that stays within the client's cap.
  const bool window = offset > 0 && offset + limit <= kMaxLogReadBytes;
  auto resp = session.Client->ReadWithRedirects(ctx, logBytesRequest(*path, offset, limit, window));
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  takeLogAnswer(*resp, offset, limit, window, out);
  return out;
}

logRange readLogRange(const Context& ctx, const Session& session, std::string_view pipeline,
                      std::string_view step, std::int64_t offset, std::string_view log_uuid,
                      std::int64_t limit) {
  if (offset < 0 || limit < 1 || offset > std::numeric_limits<std::int64_t>::max() - limit) {
    return readLogBytes(ctx, session, pipeline, step, offset, log_uuid, limit);  // its refusal
  }
  const std::shared_ptr<const security::SecretMask> mask = security::CredentialSecretMask();
  const auto margin = static_cast<std::int64_t>(mask->Empty() ? 0 : mask->Reach() - 1);
  const std::int64_t before = std::min(margin, offset);
  const std::int64_t after =
      std::min(margin, std::numeric_limits<std::int64_t>::max() - offset - limit);
  logRange got = readLogBytes(ctx, session, pipeline, step, offset - before, log_uuid,
                              before + limit + after);
  if (got.error || got.bytes.empty()) return got;
  const auto from = static_cast<std::size_t>(before);
  if (got.bytes.size() <= from) {
    // The log ends before the range starts.
    got.bytes.clear();
    got.length = 0;
    got.status = 416;
    return got;
  }
  const std::size_t to = std::min(got.bytes.size(), from + static_cast<std::size_t>(limit));
  got.length = static_cast<std::int64_t>(to - from);
  std::string window = mask->MaskWindow(got.bytes, from, to);
  got.masked = std::string_view(window) != std::string_view(got.bytes).substr(from, to - from);
  got.bytes = std::move(window);
  return got;
}

bool retryableLogFollowError(const Error& err) {
  if (!err || IsStop(err)) return false;
  for (const ErrorNode* n = err.Node(); n != nullptr; n = n->CauseNode()) {
    if (auto* rec = dynamic_cast<const clierr::Error*>(n); rec != nullptr && rec->Retryable)
      return true;
  }
  return err.As<httpx::TransportError>() != nullptr;
}

std::size_t completeUTF8Prefix(std::string_view bytes) {
  // Look back over at most three bytes for the lead byte of a sequence that
  // still waits for continuation bytes.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
    std::size_t need = 0;
    if ((c & 0xE0) == 0xC0) {
      need = 2;
    } else if ((c & 0xF0) == 0xE0) {
      need = 3;
    } else if ((c & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? n - back : n;
  }
  return n;
}

namespace {

// One follow of a step's log: its limits, the secrets it keeps whole and the
// bytes it read but holds back. The follow's context is released on every
// way out, so no timer of it outlives the follow.
struct pipelineLogFollow {
  const Context& ctx;
  const Session& session;
  const pipelinex::Pipeline& run;
  const std::string& step;
  const logFollowOptions& options;
  const std::function<Status(std::string_view)>& write;
  logFollowProgress& progress;
  const steady::time_point start = steady::now();
  const Context follow = ctx.WithDeadline(Context::DeadlineAfter(start, options.totalTime));
  steady::time_point last_data = start;
  const std::shared_ptr<const security::SecretMask> secrets =
      options.secrets ? options.secrets : security::CredentialSecretMask();
  // The bytes after a cut that tell whether a secret goes on past it: read
  // beyond the byte limit too.
  const std::size_t lookahead = secrets->Empty() ? 0 : secrets->Reach() - 1;
  std::string pending{};  // read but held back: starts at progress.offset

  ~pipelineLogFollow() { follow.Cancel(); }

  // Writes what of pending may go now: within the byte limit, never ending
  // inside a spelling of a secret and, until the log is whole, neither a
  // last few bytes that may start one the step is still writing nor a split
  // character.
  Status flush(bool whole) {
    const auto budget = static_cast<std::size_t>(options.maxBytes - progress.written);
    std::size_t cut = std::min(pending.size(), budget);
    if (!whole) cut = std::min(cut, secrets->Unsettled(pending));
    cut = secrets->CutOutside(pending, cut);
    if (!whole && options.wholeCharacters) {
      cut = completeUTF8Prefix(std::string_view(pending).substr(0, cut));
    }
    if (cut == 0) return {};
    if (Status s = write(std::string_view(pending).substr(0, cut)); !s) return s;
    pending.erase(0, cut);
    progress.offset += static_cast<std::int64_t>(cut);
    progress.written += static_cast<std::int64_t>(cut);
    return {};
  }

  // Waits one interval; an error when the wait ended the follow.
  Status pause() const {
    if (!follow.WaitDone(options.interval)) return {};
    if (Error done = ctx.Err()) return Fail(done);
    return Fail(followTimeout());
  }

  bool timedOut(const Error& err) const { return err.Is(DeadlineExceeded()) && !ctx.Done(); }

  Status checkLimits() const {
    const steady::time_point now = steady::now();
    if (now - start > options.totalTime) return Fail(followTimeout());
    if (now - last_data > options.idleTime) {
      return Fail(followError("log_follow_idle_timeout", "log follow reached idle-time limit"));
    }
    if (progress.written >= options.maxBytes) return followByteLimit();
    return {};
  }

  // Up to the byte limit, and the lookahead beyond it.
  std::int64_t room() const {
    return options.maxBytes - progress.written + static_cast<std::int64_t>(lookahead) -
           static_cast<std::int64_t>(pending.size());
  }

  // All that may be written is held: what stays is at the limit.
  Status flushHeld() {
    const std::int64_t before = progress.written;
    if (Status s = flush(false); !s) return s;
    if (progress.written == before) return followByteLimit();
    return {};
  }

  logRange readNext(std::int64_t room) const {
    return readLogBytes(follow, session, run.uuid, step,
                        progress.offset + static_cast<std::int64_t>(pending.size()),
                        options.logUUID, std::min(room, kLogFollowChunkBytes));
  }

  // A read that failed ends the follow, or waits an interval before the
  // next one when it may pass.
  Status afterFailedRead(const Error& err) const {
    if (timedOut(err)) return Fail(followTimeout());
    if (!retryableLogFollowError(err)) return Fail(err);
    return pause();
  }

  Status take(const std::string& bytes) {
    pending += bytes;
    if (Status s = flush(false); !s) return s;
    last_data = steady::now();
    return {};
  }

  // Whether the run has completed; then the log is whole: what was held
  // back can be written, and a character it ends inside can never be
  // finished.
  Result<bool> finishIfCompleted() {
    auto state = resolvePipeline(follow, session, run.uuid);
    if (!state && timedOut(state.error())) return Fail(followTimeout());
    if (!state || !pipelinex::Completed(state->state)) return false;
    if (Status s = flush(true); !s) return Fail(s.error());
    if (!pending.empty()) return followByteLimit();
    return true;
  }
};

}  // namespace

Status followPipelineLog(const Context& ctx, const Session& session, const pipelinex::Pipeline& run,
                         const std::string& step, const logFollowOptions& options,
                         const std::function<Status(std::string_view)>& write,
                         logFollowProgress& progress) {
  pipelineLogFollow f{ctx, session, run, step, options, write, progress};
  progress.offset = options.offset;
  progress.written = 0;
  while (true) {
    if (Status s = f.checkLimits(); !s) return s;
    const std::int64_t room = f.room();
    if (room <= 0) {
      if (Status s = f.flushHeld(); !s) return s;
      continue;
    }
    logRange got = f.readNext(room);
    if (got.error) {
      if (Status s = f.afterFailedRead(got.error); !s) return s;
      continue;
    }
    if (!got.bytes.empty()) {
      if (Status s = f.take(got.bytes); !s) return s;
      if (!noContent(got.status)) continue;
    }
    auto completed = f.finishIfCompleted();
    if (!completed) return Fail(completed.error());
    if (*completed) return {};
    if (Status s = f.pause(); !s) return s;
  }
}

}  // namespace quinda::app
