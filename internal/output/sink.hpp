// Byte sinks for the result writer. A sink knows whether it is a terminal:
// only a sink over an operating-system file descriptor can be one, so tests
// and in-memory writers always count as "no terminal".
#pragma once

#include <atomic>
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
  // Makes the text what this sink would write of it in one write, for a
  // caller that hands it on in several: a masking sink masks it here, whole.
  // True when that changed the text.
  virtual bool Prepare(std::string& text) const {
    (void)text;
    return false;
  }
  // How many texts this sink has changed so far (a masking sink: masked).
  virtual std::size_t Altered() const { return 0; }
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

// The one guarantee that no secret of the credentials this process signs
// with leaves it: standard output and standard error are each behind a
// MaskingSink (StdoutSink, StderrSink), and every byte written there
// (results, content, errors, notices, help, the agent server's answers)
// passes it whole per logical write; it masks each write on its own, with
// the secrets as they are at that write (security::CredentialSecretMask).
// So that no write holds part of a secret, a text handed on in pieces is
// masked whole first (Prepare: an agent answer before it is cut to the
// room of a pipe) or cut only where no spelling can span: a large result
// just before a line feed between two tokens (one spans no line feed unless
// a secret holds one, and then it is one write), a followed log never
// inside a spelling and short of a last few bytes that may start one
// (SecretMask::Unsettled) until the next piece or the end; a window of a
// larger text is cut from the text masked whole (a diff), or masked as the
// whole shows it (a range of a log, read with the bytes around it:
// SecretMask::MaskWindow).
// Writers also mask before the sink where it cannot do it right: human
// text before it is wrapped (a wrap may cut a secret), and JSON, whose
// strings, names and numbers the writer's filter masks as they are written,
// so the sink never rewrites bytes of JSON (a secret of digits rewritten in
// place would leave `"id": [redacted]`). The two JSON writers are the
// result writer of the commands (output::Writer, writer.hpp) and the agent
// server's answers (mcp::AnswerLine, internal/mcp/answer.hpp, with the mask
// its transport gives); for both the sink's own rewrite is the last guard,
// and the agent server's transport ends the process as a defect when that
// guard finds anything to change in an answer (mcp serve's writer). A
// MaskingSink masks every write before it hands the bytes on.
class MaskingSink final : public Sink {
 public:
  using Masks = std::function<std::shared_ptr<const security::SecretMask>()>;
  explicit MaskingSink(std::shared_ptr<Sink> inner, Masks masks = security::CredentialSecretMask)
      : inner_(std::move(inner)), masks_(std::move(masks)) {}
  // The count of the given bytes: all of them when the masked text was
  // taken whole, fewer otherwise.
  Result<std::size_t> Write(std::string_view bytes) override;
  bool Prepare(std::string& text) const override;
  std::size_t Altered() const override { return altered_.load(); }
  std::optional<int> Descriptor() const override { return inner_->Descriptor(); }

 private:
  std::shared_ptr<Sink> inner_;
  Masks masks_;
  mutable std::atomic<std::size_t> altered_{0};
};

// True when the sink is an operating-system file whose descriptor is a terminal.
bool IsTerminal(const Sink* sink);
// The terminal's column count, when the sink is a terminal whose size can be read.
std::optional<int> TerminalColumns(const Sink* sink);

// Standard output and error, each behind a MaskingSink.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

}  // namespace quinda::output
