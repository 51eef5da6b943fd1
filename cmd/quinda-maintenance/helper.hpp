// The maintenance helper's program entry: start-up and self-checks, intake
// of exactly one request frame, the caller check, the engine run and the
// status frames. It prints nothing but frames on standard output and never
// writes to standard error; the exit code tells the rest.
#pragma once

#include <string>
#include <string_view>

namespace quinda::helper {

inline constexpr int kExitOK = 0;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitSelfCheck = 6;
inline constexpr int kExitEngine = 10;

// The install root of a helper running from own_path: the part in front of
// the helper's fixed path (own path exactly the fixed path gives "/"). Empty
// when own_path does not end in the fixed path.
std::string InstallRootFor(std::string_view own_path);

// The whole program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace quinda::helper
