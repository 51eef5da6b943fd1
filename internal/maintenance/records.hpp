// The installation facts both engines record: what was found installed and
// which verified package an update installs.
#pragma once

#include <cstdint>
#include <string>

namespace quinda::maintenance {

// An inspected installation: its release version and the SHA-256 of its
// release manifest; verified only when every installed file matched.
struct Installed {
  std::string version;
  std::string manifest_digest;
  bool verified = false;

  friend bool operator==(const Installed&, const Installed&) = default;
};

// A downloaded and verified package in the helper's staging folder.
struct Package {
  std::string version;
  std::string sha256;
  int64_t size = 0;
  std::string manifest_digest;
  std::string path;  // where the file lies

  friend bool operator==(const Package&, const Package&) = default;
};

}  // namespace quinda::maintenance
