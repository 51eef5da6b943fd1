// Agent connection files as bytes: a safe read, their digest, and a guarded
// replacement that happens only while the file is still exactly what the
// user inspected, while no other edit holds the file's edit lock, and after
// the caller's own last-moment check. The format belongs to the agent server;
// nothing here parses it. Failures are error records.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::config {

inline constexpr std::size_t kMaxConnectionFileBytes = 65536;
inline constexpr std::string_view kConnectionLockSuffix = ".edit.lock";
inline constexpr std::string_view kConnectionStagedPrefix = ".mcp-edit-";
inline constexpr std::chrono::milliseconds kConnectionLockRetry{25};

// The bytes of a regular file of at most 64 KiB at path (an empty one too).
Result<std::string> ReadConnectionFile(const std::string& path);

// 64 lower-case hexadecimal digits: the SHA-256 of the bytes.
std::string ConnectionFileDigest(std::string_view bytes);

// The caller's last-moment check, run under the edit lock with the
// replacement's 1-second context.
using ConnectionCheck = std::function<Status(const Context&)>;

// Whether the file was replaced, beside the error; both are set when the
// rename happened but the folder sync failed.
struct ConnectionReplace {
  bool replaced = false;
  Error error;
};

ConnectionReplace ReplaceConnectionFile(const Context& ctx, const std::string& path,
                                        std::string_view expected_digest,
                                        std::string_view new_bytes, const ConnectionCheck& check);

// The file steps of a replacement, replaceable in tests.
struct ConnectionFileSteps {
  std::function<Result<std::string>(const std::string& dir, std::string_view bytes)> stage;
  std::function<Status(const std::string& from, const std::string& to)> rename;
  std::function<Status(const std::string& dir)> sync_dir;
  Sleeper* sleeper = &RealSleeper();  // between lock tries
};
ConnectionFileSteps defaultConnectionFileSteps();

ConnectionReplace replaceConnectionFile(const Context& ctx, const std::string& path,
                                        std::string_view expected_digest,
                                        std::string_view new_bytes, const ConnectionCheck& check,
                                        const ConnectionFileSteps& steps);

Status createConnectionLock(const std::string& lock_path);
Status validateOpenedConnectionLock(const std::string& lock_path, const sys::FileInfo& opened);
Result<std::string> stageConnectionFile(const std::string& dir, std::string_view bytes);

}  // namespace quinda::config
