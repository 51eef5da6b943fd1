// System-call failures as error values that keep the errno.
//
// The text follows the usual "op path: reason" shape (and "op old new: reason"
// for two-path calls such as link and rename), so messages name the file; the
// errno stays available so callers can test for "already exists", "does not
// exist" or "permission denied" without parsing text.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::sys {

// One failed system call.
class SysErrorNode final : public WrappedNode {
 public:
  SysErrorNode(std::string op, std::string path, std::string path2, int err);
  std::string Text() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const std::string& Path2() const { return path2_; }  // empty unless two paths
  int Errno() const { return errno_; }

 private:
  std::string op_, path_, path2_;
  int errno_;
};

// "op path: strerror(err)".
Error ErrnoError(std::string_view op, std::string_view path, int err);
// "op from to: strerror(err)" for calls naming two paths.
Error ErrnoError2(std::string_view op, std::string_view from, std::string_view to, int err);

// The errno of the first system-call failure in the chain, or 0.
int ErrnoOf(const Error& e);

bool IsNotExist(const Error& e);    // ENOENT
bool IsExist(const Error& e);       // EEXIST (also ENOTEMPTY)
bool IsPermission(const Error& e);  // EACCES or EPERM

// The platform's text for an errno.
std::string ErrnoText(int err);

}  // namespace quinda::sys
