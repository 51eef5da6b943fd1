/*
 * Puts the given logins into a document of the wanted version, then runs the matching config
 * conversion over it.
 */
#include "tests/support/runtime.hpp"

#include <utility>

#include "internal/config/config_v1.hpp"

namespace quinda::testsupport {

config::RuntimeConfig V2Config(std::map<std::string, config::ProfileV2> profiles,
                               std::string active) {
  config::ConfigV2 c = config::DefaultV2();
  c.ActiveProfile = std::move(active);
  c.Profiles = std::move(profiles);
  return config::runtimeFromV2(c);
}

config::RuntimeConfig V1Config(std::map<std::string, config::Profile> profiles,
                               std::string active) {
  config::Config c;
  // This Config is filled by hand, so its version text is set here; V2Config starts from DefaultV2
  // instead.
  c.SchemaVersion = "quinda.config.v1";
  c.ActiveProfile = std::move(active);
  c.Profiles = std::move(profiles);
  return config::runtimeFromV1(c);
}

}  // namespace quinda::testsupport
