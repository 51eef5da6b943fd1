// A temporary folder removed with everything in it when the object goes.
#pragma once

#include <string>

namespace quinda::testbed {

class TempDir {
 public:
  // Makes a fresh folder (mode 0700) under $TMPDIR or /tmp; aborts when it cannot.
  explicit TempDir(const std::string& prefix = "quinda-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quinda::testbed
