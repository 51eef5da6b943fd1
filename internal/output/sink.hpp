// Byte sinks for the result writer. A sink knows whether it is a terminal:
// only a sink over an operating-system file descriptor can be one, so tests
// and in-memory writers always count as "no terminal".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::output {

class Sink {
 public:
  virtual ~Sink() = default;
  // One write of the whole buffer; gives the number of bytes accepted.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
  // The descriptor of an operating-system file, when the sink is one.
  virtual std::optional<int> Descriptor() const { return std::nullopt; }
};

// A sink over a file descriptor it does not own (standard output or error).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // Writes until everything is accepted or the descriptor fails, retrying
  // interrupted and partial writes, so one call is one logical write.
  Result<std::size_t> Write(std::string_view bytes) override;
  std::optional<int> Descriptor() const override { return fd_; }

 private:
  int fd_;
};

// Collects everything written; for tests and for callers that send the text
// elsewhere. Never a terminal.
class StringSink final : public Sink {
 public:
  Result<std::size_t> Write(std::string_view bytes) override;
  const std::string& str() const { return buf_; }
  int writes() const { return writes_; }
  void clear() {
    buf_.clear();
    writes_ = 0;
  }

 private:
  std::string buf_;
  int writes_ = 0;
};

// True when the sink is an operating-system file whose descriptor is a terminal.
bool IsTerminal(const Sink* sink);
// The terminal's column count, when the sink is a terminal whose size can be read.
std::optional<int> TerminalColumns(const Sink* sink);

std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

}  // namespace quinda::output
