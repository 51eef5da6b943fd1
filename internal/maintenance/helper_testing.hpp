// Test support of the helper's records and engines: a frame around payload
// text, the operation id the record tests share, and a lease that always
// holds.
#pragma once

#include <string>
#include <string_view>

#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/frame.hpp"

namespace quinda::maintenance::testing {

inline const std::string kOperationID = "0123456789abcdef0123456789abcdef";

inline std::string FrameOf(std::string_view payload) {
  return *FramePayloadBytes(payload);
}

class FakeLease final : public InstallationLease {
 public:
  quinda::Status Close() override { return {}; }
  quinda::Status Validate() override { return {}; }
};

}  // namespace quinda::maintenance::testing
