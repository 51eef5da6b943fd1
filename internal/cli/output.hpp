// Where a command tree writes help texts, completion answers and (when asked)
// its own error reports. An interface so tests capture what was written.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::cli {

class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Writes to a C stream and flushes, so interleaving with other writers of the
// same descriptor keeps its order.
class FileOutput final : public Output {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}
  Status Write(std::string_view bytes) override;

 private:
  std::FILE* file_;
};

// Collects everything written; for tests and for programs that post-process.
class StringOutput final : public Output {
 public:
  Status Write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& Text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

// The process's standard output and error.
Output& StandardOutput();
Output& StandardError();

}  // namespace quinda::cli
