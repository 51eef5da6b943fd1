// Minimal byte streams for the frame codec: the helper's standard input and
// output, a pipe to a child, or a buffer in tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::maintenance {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes; 0 means end of stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes up to n bytes and tells how many were taken.
  virtual Result<std::size_t> Write(const char* buf, std::size_t n) = 0;
};

// A borrowed file descriptor (not closed here); interrupted calls are retried.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(const char* buf, std::size_t n) override;

 private:
  int fd_;
};

// Reads from a fixed buffer, remembering how far it got.
class BufferReader final : public ByteReader {
 public:
  explicit BufferReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Appends everything to a string.
class BufferWriter final : public ByteWriter {
 public:
  Result<std::size_t> Write(const char* buf, std::size_t n) override {
    data_.append(buf, n);
    return n;
  }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace quinda::maintenance
