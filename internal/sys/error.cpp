/*
 * Turns a failed system call into an error node that keeps its errno, and answers questions about
 * an error by looking for that node. The predicates go through ErrnoOf. An error without such a
 * node gives 0 there, so it matches none of them.
 */
#include "internal/sys/error.hpp"

#include <cerrno>
#include <cstring>

namespace quinda::sys {

SysErrorNode::SysErrorNode(std::string op, std::string path, std::string path2, int err)
    : WrappedNode(Error()),
      op_(std::move(op)),
      path_(std::move(path)),
      path2_(std::move(path2)),
      errno_(err) {}

// Empty paths leave no gap: "rename", "a", "b" and ENOENT give "rename a b: No such file or
// directory", while no paths give "rename: No such file or directory".
std::string SysErrorNode::Text() const {
  std::string out = op_;
  if (!path_.empty()) out += " " + path_;
  if (!path2_.empty()) out += " " + path2_;
  out += ": ";
  out += ErrnoText(errno_);
  return out;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Error(std::make_shared<SysErrorNode>(std::string(op), std::string(path), "", err));
}

Error ErrnoError2(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error(
      std::make_shared<SysErrorNode>(std::string(op), std::string(from), std::string(to), err));
}

int ErrnoOf(const Error& e) {
  const auto* n = e.As<SysErrorNode>();
  return n ? n->Errno() : 0;
}

bool IsNotExist(const Error& e) {
  return ErrnoOf(e) == ENOENT;
}
bool IsExist(const Error& e) {
  int n = ErrnoOf(e);
  // Renaming onto a folder that is not empty may report either errno.
  return n == EEXIST || n == ENOTEMPTY;
}
bool IsPermission(const Error& e) {
  int n = ErrnoOf(e);
  return n == EACCES || n == EPERM;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : "errno " + std::to_string(err);
}

}  // namespace quinda::sys
