/*
 * Marks errors from output that could not be written, and finds the mark again later. The mark is
 * a node in the cause chain, either wrapped straight around a cause or placed under the record
 * that WriteFailed builds, so the checks search the chain with As instead of comparing codes or
 * messages.
 */
#include "internal/output/unwritten.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/clierr/stop.hpp"

namespace quinda::output {
namespace {

class unwrittenNode final : public WrappedNode {
 public:
  explicit unwrittenNode(Error cause, bool readerGone = false)
      : WrappedNode(std::move(cause)), readerGone_(readerGone) {}
  std::string Text() const override { return cause_.Message(); }
  bool ReaderGone() const { return readerGone_; }

 private:
  bool readerGone_;
};

std::string destination(int fd) {
  if (fd == STDOUT_FILENO) return "the result to standard output";
  if (fd == STDERR_FILENO) return "to standard error";
  return fmt::format("to descriptor {}", fd);
}

}  // namespace

Error ResultNotWritten(Error cause) {
  return Error(std::make_shared<unwrittenNode>(std::move(cause)));
}

bool IsResultNotWritten(const Error& err) {
  return err.As<unwrittenNode>() != nullptr;
}

clierr::Record WriteFailed(int fd, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    // Turns "No space left on device" into "no space left on device", to read on after the colon.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string message = fmt::format("Could not write {}: {}", destination(fd), reason);
  Error cause(std::make_shared<unwrittenNode>(Error::Msg("write: " + reason),
                                              fd == STDOUT_FILENO && err == EPIPE));
  return clierr::Wrap("output_write_failed", std::move(message), 2, std::move(cause));
}

bool ReaderGone(const Error& err) {
  const auto* node = err.As<unwrittenNode>();
  return node != nullptr && node->ReaderGone();
}

Error SavedButNotShown(const Error& err, std::string_view saved) {
  const auto* unwritten = err.As<unwrittenNode>();
  if (unwritten == nullptr) return err;
  if (const clierr::Error* found = clierr::Find(err); found != nullptr) {
    // The record is changed in a copy, so err and its holders keep the original message.
    auto copy = std::make_shared<clierr::Error>(*found);
    copy->Message = fmt::format("{}. {}", found->Text(), saved);
    // What was saved is told even when the reader has gone.
    if (unwritten->ReaderGone() && found->Cause().Node() == unwritten) {
      // A fresh mark around the same inner cause has readerGone_ false, so ReaderGone no longer
      // holds while IsResultNotWritten still does.
      copy->SetCause(ResultNotWritten(unwritten->CauseError()));
    }
    return clierr::ToError(copy);
  }
  // Reached when the mark has no record in its chain, as with a bare cancellation; if Stopped
  // yields none, err is returned as it came.
  if (clierr::Record stop = clierr::Stopped(clierr::StopSurface::kSavedUnshown, err, saved)) {
    return clierr::ToError(stop);
  }
  return err;
}

}  // namespace quinda::output
