// The identifiers the tests' fixtures share: Bitbucket UUIDs of one account,
// its workspace, its project and two repositories.
#pragma once

namespace quinda::testsupport {

inline constexpr const char* kAccountUUID = "{11111111-2222-3333-4444-555555555555}";
inline constexpr const char* kWorkspaceUUID = "{aaaaaaaa-0000-0000-0000-000000000001}";
inline constexpr const char* kProjectUUID = "{aaaaaaaa-0000-0000-0000-000000000002}";
inline constexpr const char* kRepoUUID = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
inline constexpr const char* kOtherRepoUUID = "{aaaaaaaa-bbbb-cccc-dddd-ffffffffffff}";

}  // namespace quinda::testsupport
