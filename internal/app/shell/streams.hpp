// The input stream commands read prompts from, and the adapter that lets the
// command tree write help texts and completion answers to the result writer's
// sinks. Only a stream over an operating-system descriptor can be a terminal.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/output.hpp"
#include "internal/output/sink.hpp"

namespace quinda::app {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to n bytes; 0 means the end of input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Read, but returns the context's error as soon as the context ends, also
  // while no byte has arrived (a pipe whose writer is silent).
  virtual Result<size_t> ReadWithin(const Context& ctx, char* buf, size_t n) {
    if (Error done = ctx.Err()) return Fail(done);
    return Read(buf, n);
  }
  // The descriptor of an operating-system file, when the stream is one.
  virtual std::optional<int> Descriptor() const { return std::nullopt; }
};

// A descriptor: standard input, which the stream does not own, or a file a
// user named, which it closes (openNamedInput); label names it in errors.
class FdInput final : public InputStream {
 public:
  explicit FdInput(int fd, std::string label = "standard input", bool owned = false)
      : fd_(fd), label_(std::move(label)), owned_(owned) {}
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> ReadWithin(const Context& ctx, char* buf, size_t n) override;
  std::optional<int> Descriptor() const override { return fd_; }

 private:
  int fd_;
  std::string label_;
  bool owned_;
};

// Opens a file a user named as input without waiting in open (a named pipe
// with no writer would hold it there), for reads that give way to the
// context: a pipe or a device is waited on with ReadWithin like standard
// input. Errors are "open <path>: <reason>".
Result<std::unique_ptr<InputStream>> openNamedInput(const std::string& path);

// Reads at most limit bytes of the stream (until its end), and sets *over
// when it holds more. The stream is not closed. The context's error as soon
// as it ends, even while the writer of a pipe is silent.
Result<std::string> readStreamBytes(const Context& ctx, InputStream& in, std::size_t limit,
                                    bool* over);

// Fixed bytes, then the end of input; counts what was read so tests can see
// that nothing beyond an answer was consumed. Never a terminal.
class StringInput final : public InputStream {
 public:
  explicit StringInput(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  size_t Consumed() const { return pos_; }
  int Reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  int reads_ = 0;
};

std::shared_ptr<InputStream> StdinInput();

// A stream whose every read also ends when the bound context does (a signal
// cancels the command's root context), so that no prompt or input a command
// reads outlives an interrupt or SIGTERM. Read gives the bound context's error
// as soon as it ends; ReadWithin watches the context it is given, which
// descends from the bound one, and the bound one before each read.
class ContextInput final : public InputStream {
 public:
  ContextInput(std::shared_ptr<InputStream> in, Context bound)
      : in_(std::move(in)), bound_(std::move(bound)) {}
  Result<size_t> Read(char* buf, size_t n) override { return in_->ReadWithin(bound_, buf, n); }
  Result<size_t> ReadWithin(const Context& ctx, char* buf, size_t n) override {
    if (Error done = bound_.Err()) return Fail(done);
    return in_->ReadWithin(ctx, buf, n);
  }
  std::optional<int> Descriptor() const override { return in_->Descriptor(); }

 private:
  std::shared_ptr<InputStream> in_;
  Context bound_;
};

// The command tree's output interface over a result-writer sink.
class SinkOutput final : public cli::Output {
 public:
  explicit SinkOutput(std::shared_ptr<output::Sink> sink) : sink_(std::move(sink)) {}
  Status Write(std::string_view bytes) override;

 private:
  std::shared_ptr<output::Sink> sink_;
};

// Writes all of bytes to the sink; a short write is an error.
Status writeAll(output::Sink& sink, std::string_view bytes);

}  // namespace quinda::app
