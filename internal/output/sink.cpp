#include "internal/output/sink.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quinda::output {

Result<std::size_t> FdSink::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write: {}", std::strerror(errno)));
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

void MaskingSink::Prepare(std::string& text) const {
  const std::shared_ptr<const security::SecretMask> mask = masks_ ? masks_() : nullptr;
  if (!mask) return;
  if (std::optional<std::string> masked = mask->Rewrite(text)) {
    text = std::move(*masked);
    ++altered_;
  }
}

bool IsTerminal(const Sink* sink) {
  if (sink == nullptr) return false;
  std::optional<int> fd = sink->Descriptor();
  return fd && ::isatty(*fd) == 1;
}

std::optional<int> TerminalColumns(const Sink* sink) {
  if (sink == nullptr) return std::nullopt;
  std::optional<int> fd = sink->Descriptor();
  if (!fd) return std::nullopt;
  struct winsize ws {};
  if (::ioctl(*fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

std::shared_ptr<Sink> StdoutSink() {
  return std::make_shared<MaskingSink>(std::make_shared<FdSink>(STDOUT_FILENO));
}
std::shared_ptr<Sink> StderrSink() {
  return std::make_shared<MaskingSink>(std::make_shared<FdSink>(STDERR_FILENO));
}

}  // namespace quinda::output
