#include "internal/output/sink.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/root_context.hpp"
#include "internal/output/unwritten.hpp"
#include "internal/sys/terminal.hpp"

namespace quinda::output {

namespace {

// Until fd takes PIPE_BUF bytes without blocking, or ctx ends while it has
// none: what an ended context still finds room for (the report of an
// interrupt on standard error) is written.
Status waitForRoom(int fd, const Context& ctx) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0) return {};  // room, or an error the write reports
    if (n < 0 && errno != EINTR) return clierr::Fail(WriteFailed(fd, errno));
    if (Error e = ctx.Err()) return Fail(ResultNotWritten(e));
  }
}

}  // namespace

Result<std::size_t> FdSink::Write(std::string_view bytes) {
  // A write to a pipe or a terminal that nobody reads blocks in the kernel,
  // where no signal ends it; so it goes in pieces the descriptor has room
  // for, and the wait for room ends with the root context (its error, marked
  // ResultNotWritten). A regular file always has room. A write the system
  // refuses is WriteFailed's record.
  struct stat st {};
  const bool waits = ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
  const Context ctx = RootContext();
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = bytes.size() - done;
    if (waits) {
      if (Status room = waitForRoom(fd_, ctx); !room) return Fail(room.error());
      piece = std::min<std::size_t>(piece, PIPE_BUF);
    }
    ssize_t n = ::write(fd_, bytes.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return clierr::Fail(WriteFailed(fd_, errno));
    }
    if (n == 0) break;  // reported as a short write by the caller
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> StringSink::Write(std::string_view bytes) {
  buf_.append(bytes);
  ++writes_;
  return bytes.size();
}

Result<std::size_t> MaskingSink::Write(std::string_view bytes) {
  const std::shared_ptr<const security::SecretMask> mask = masks_ ? masks_() : nullptr;
  std::optional<std::string> masked = mask ? mask->Rewrite(bytes) : std::nullopt;
  if (!masked) return inner_->Write(bytes);
  ++altered_;
  Result<std::size_t> n = inner_->Write(*masked);
  if (!n) return n;
  if (*n == masked->size()) return bytes.size();
  return std::min(*n, bytes.size() - 1);
}

bool MaskingSink::Prepare(std::string& text) const {
  const std::shared_ptr<const security::SecretMask> mask = masks_ ? masks_() : nullptr;
  if (!mask) return false;
  std::optional<std::string> masked = mask->Rewrite(text);
  if (!masked) return false;
  text = std::move(*masked);
  ++altered_;
  return true;
}

bool IsTerminal(const Sink* sink) {
  if (sink == nullptr) return false;
  std::optional<int> fd = sink->Descriptor();
  return fd && sys::IsTerminal(*fd);
}

std::optional<int> TerminalColumns(const Sink* sink) {
  if (sink == nullptr) return std::nullopt;
  std::optional<int> fd = sink->Descriptor();
  if (!fd) return std::nullopt;
  return sys::TerminalWidth(*fd);
}

std::shared_ptr<Sink> StdoutSink() {
  return std::make_shared<MaskingSink>(std::make_shared<FdSink>(STDOUT_FILENO));
}
std::shared_ptr<Sink> StderrSink() {
  return std::make_shared<MaskingSink>(std::make_shared<FdSink>(STDERR_FILENO));
}

}  // namespace quinda::output
