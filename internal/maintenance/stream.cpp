/*
 * Implements the descriptor and buffer streams; a call may move fewer bytes than asked, so callers
 * loop until they have what they need.
 */
#include "internal/maintenance/stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quinda::maintenance {
namespace {

Error errnoError(const char* op, int err) {
  return Error::Msg(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that arrives before any byte was moved is no failure, so the read starts again.
    if (errno != EINTR) return Fail(errnoError("read", errno));
  }
}

Result<std::size_t> FdWriter::Write(const char* buf, std::size_t n) {
  while (true) {
    ssize_t put = ::write(fd_, buf, n);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return Fail(errnoError("write", errno));
  }
}

Result<std::size_t> BufferReader::Read(char* buf, std::size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap; at the end take is 0, which signals
  // end of stream.
  std::size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace quinda::maintenance
