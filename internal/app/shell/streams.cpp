#include "internal/app/shell/streams.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quinda::app {

Result<size_t> FdInput::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(Error::Msg(std::string("read standard input: ") + std::strerror(errno)));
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
      return Fail(Error::Msg(std::string("poll standard input: ") + std::strerror(errno)));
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
