// Byte sinks for the result writer. A sink knows whether it is a terminal:
// only a sink over an operating-system file descriptor can be one, so tests
// and in-memory writers always count as "no terminal".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/security/secret_values.hpp"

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

// A sink that masks secrets in every write before it hands the bytes on, so
// whatever writes to it (results, content, errors, help, the agent server's
// answers) cannot show them: the secrets of the credentials this process
// signs with, by default, as they are at each write. A secret split over two
// writes is not seen: errors and answers are each one write, a large result
// comes in pieces cut just before a line feed between two tokens (which no
// secret can span unless one holds a line feed, and then it is one write),
// while a followed log comes in pieces.
class MaskingSink final : public Sink {
 public:
  using Masks = std::function<std::shared_ptr<const security::SecretMask>()>;
  explicit MaskingSink(std::shared_ptr<Sink> inner, Masks masks = security::CredentialSecretMask)
      : inner_(std::move(inner)), masks_(std::move(masks)) {}
  // The count of the given bytes: all of them when the masked text was
  // taken whole, fewer otherwise.
  Result<std::size_t> Write(std::string_view bytes) override;
  std::optional<int> Descriptor() const override { return inner_->Descriptor(); }

 private:
  std::shared_ptr<Sink> inner_;
  Masks masks_;
};

// True when the sink is an operating-system file whose descriptor is a terminal.
bool IsTerminal(const Sink* sink);
// The terminal's column count, when the sink is a terminal whose size can be read.
std::optional<int> TerminalColumns(const Sink* sink);

// Standard output and error, each behind a MaskingSink.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

}  // namespace quinda::output
