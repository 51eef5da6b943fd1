// The feed's operating-system versions are macOS product versions; Linux has
// nothing to compare with them, so the version stays unknown.
#include "internal/updatecheck/os_version.hpp"

namespace quinda::updatecheck {

std::string OSProductVersion() {
  return "";
}

}  // namespace quinda::updatecheck
