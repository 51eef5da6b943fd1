// Test support: a server session over two pipes, driven a line at a time.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/server.hpp"

namespace quinda::mcp::testing {

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) return Fail("read failed");
    return static_cast<size_t>(got);
  }
  std::optional<int> Descriptor() const override { return fd_; }

 private:
  int fd_;
};

class FdWriter final : public WriteCloser {
 public:
  explicit FdWriter(int fd, std::shared_ptr<const json::StringFilter> mask = nullptr)
      : fd_(fd), mask_(std::move(mask)) {}
  std::shared_ptr<const json::StringFilter> Mask() const override { return mask_; }
  Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) return Fail("write failed");
      done += static_cast<size_t>(n);
    }
    return done;
  }
  Status Close() override {
    ++closes;
    return {};
  }
  int closes = 0;

 private:
  int fd_;
  std::shared_ptr<const json::StringFilter> mask_;
};

// Runs server on its own thread over pipes; Send writes one line, Next reads
// the next line the server wrote, End closes the input and waits for Run.
// The answers are written with mask (WriteCloser::Mask), when given.
class Session {
 public:
  explicit Session(Server& server, Context ctx = Context::Background(),
                   std::shared_ptr<const json::StringFilter> mask = nullptr) {
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) std::abort();
    toServer_ = a[1];
    fromServer_ = b[0];
    reader_ = std::make_unique<FdReader>(a[0]);
    writer_ = std::make_unique<FdWriter>(b[1], std::move(mask));
    inFd_ = a[0];
    outFd_ = b[1];
    thread_ = std::thread([this, &server, ctx] {
      result_ = server.Run(ctx, *reader_, *writer_);
      ::close(outFd_);
    });
  }
  ~Session() {
    End();
    ::close(fromServer_);
    ::close(inFd_);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(toServer_, l.data(), l.size()) < 0) std::abort();
  }
  // The next line, or "" at the end of the server's output. A line that has
  // not come within the wait fails the test, which then goes on.
  std::string Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string line;
    char c;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fromServer_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        ADD_FAILURE() << "waited " << wait.count() << " ms for the server's next line; got \""
                      << line << "\"";
        return line;
      }
      if (::read(fromServer_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  json::Value NextJSON(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto v = json::Parse(Next(wait));
    return v ? *v : json::Value();
  }
  Status End() {
    if (toServer_ >= 0) {
      ::close(toServer_);
      toServer_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int WriterCloses() const { return writer_->closes; }

 private:
  int toServer_ = -1, fromServer_ = -1, inFd_ = -1, outFd_ = -1;
  std::unique_ptr<FdReader> reader_;
  std::unique_ptr<FdWriter> writer_;
  std::thread thread_;
  Status result_;
};

}  // namespace quinda::mcp::testing
