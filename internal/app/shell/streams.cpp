#include "internal/app/shell/streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quinda::app {

FdInput::~FdInput() {
  if (owned_) ::close(fd_);
}

Result<size_t> FdInput::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(Error::Msg("read " + label_ + ": " + std::strerror(errno)));
  }
}

Result<size_t> FdInput::ReadWithin(const Context& ctx, char* buf, size_t n) {
  // A signal does not interrupt a blocked read (handlers restart it), so the
  // descriptor is polled in short slices between looks at the context.
  constexpr int kSliceMillis = 50;
  for (;;) {
    if (Error done = ctx.Err()) return Fail(done);
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, kSliceMillis);
    if (ready < 0 && errno != EINTR) {
      return Fail(Error::Msg("poll " + label_ + ": " + std::strerror(errno)));
    }
    if (ready > 0) return Read(buf, n);
  }
}

Result<size_t> StringInput::Read(char* buf, size_t n) {
  ++reads_;
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::unique_ptr<InputStream>> openNamedInput(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(Error::Msg("open " + path + ": " + std::strerror(errno)));
  // Blocking again once open: ReadWithin reads only after poll saw data or the
  // writer's end, so no read waits past the context.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<FdInput>(fd, path, true);
}

Result<std::string> readStreamBytes(const Context& ctx, InputStream& in, std::size_t limit,
                                    bool* over) {
  std::string data;
  // Reserved, not touched: only the pages a large input fills are made, and
  // it never moves while it grows.
  data.reserve(limit + 1);
  char buf[65536];
  while (data.size() <= limit) {
    auto n = in.ReadWithin(ctx, buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
  }
  *over = data.size() > limit;
  if (*over) data.resize(limit);
  return data;
}

std::shared_ptr<InputStream> StdinInput() {
  return std::make_shared<FdInput>(STDIN_FILENO);
}

Status writeAll(output::Sink& sink, std::string_view bytes) {
  auto n = sink.Write(bytes);
  if (!n) return Fail(n.error());
  if (*n != bytes.size()) return Fail("short write");
  return {};
}

Status SinkOutput::Write(std::string_view bytes) {
  return writeAll(*sink_, bytes);
}

}  // namespace quinda::app
