// A temporary folder removed with everything in it when the object goes.
#pragma once

#include <string>

namespace quinda::testsupport {

class TempDir {
 public:
  // Makes a fresh folder (mode 0700) named <prefix>-XXXXXX under $TMPDIR or
  // /tmp; aborts when it cannot, since no test can run without it.
  explicit TempDir(const std::string& prefix = "quinda-test");
  // Removes the tree (links are removed, never followed).
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return Sub(name); }

 private:
  std::string path_;
};

}  // namespace quinda::testsupport
