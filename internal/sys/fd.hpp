// An owned file descriptor, closed when the owner goes away.
#pragma once

#include <utility>

#include "internal/base/error.hpp"

namespace quinda::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes quietly (a close error is lost; use Close() where it matters).
  void Reset(int fd = -1);
  // Closes and reports the close error ("close <what>: ..."); the descriptor is
  // gone either way. Closing an empty handle succeeds.
  Status Close(std::string_view what = "");

 private:
  int fd_ = -1;
};

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, lowest first, so that a file the program opens later never takes
// one of their numbers and is read or written as standard input or output.
// A closed standard input then reads as empty and a closed output swallows
// what is written. Called first thing in main, before any thread starts; a
// descriptor that cannot be filled stays closed.
void FillClosedStandardDescriptors();

}  // namespace quinda::sys
