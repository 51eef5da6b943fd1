// Strict decoding of configuration bytes and versioned reading of config.json.
//
// The rules are those of the strict JSON decoder with a 1 MiB cap and plain
// "parse config: " messages: valid UTF-8, no repeated key at any depth,
// unknown keys refused at any depth (keys match exactly, else ignoring
// letter case), integers only in integer fields, one value and nothing after.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/value.hpp"

namespace quinda::config {

inline constexpr std::size_t kMaxConfigBytes = 1048576;

// A decoded document: on success exactly one of the two is present.
struct Versioned {
  std::optional<Config> v1;
  std::optional<ConfigV2> v2;
};

// Bytes to a validated document of the version that schema_version names.
Result<Versioned> DecodeVersioned(std::string_view bytes);

// The configuration document at path, read and decoded. A missing file is
// the reader's error, for which sys::IsNotExist is true. Any other failure is
// the one record of a configuration that cannot be used, "config_invalid"
// (exit 2): it names the file, what is wrong with it (empty, a folder, a
// named pipe, not a valid document, unreadable) and the repair (move it
// aside; quinda login then starts afresh), with the failure as its cause.
Result<Versioned> ReadDocumentAt(const std::string& path);

// The record every command gives when its configuration does not load: the
// loader's own "config_invalid" record when it has one, or else
// "config_invalid" "could not load configuration" (exit 2) with the failure
// as its cause (a configuration folder that cannot be found).
Error LoadFailed(const Error& cause);

// The record of a configuration that does not load ("config_invalid", from
// ReadDocumentAt or LoadFailed) when err is or wraps one; nullptr otherwise.
// A command that fails or goes on without the configuration tells it in
// these words rather than its own.
const clierr::Error* ConfigInvalidRecord(const Error& err);

// The document at Path(); a missing file is the empty version 1 document.
Result<Versioned> LoadVersioned();
Result<Versioned> loadVersionedAt(const std::string& path);

// The legacy loader: a version 1 document, or Default() with the failure
// (also for a version 2 document, which it refuses to downgrade). The value
// is always usable, even beside an error.
struct LegacyLoad {
  Config config;
  Error error;  // empty on success
};
LegacyLoad Load();

// The checks before the typed decode (size, UTF-8, shape), giving the parsed value.
Result<json::Value> strictConfigParse(std::string_view bytes);
// The shape check: one value, no repeated key, nothing after it.
Status rejectDuplicateConfigKeys(std::string_view bytes);

// Reads a whole file of at most kMaxConfigBytes + 1 bytes (enough to tell an
// over-cap file). A missing file fails with an error for which
// sys::IsNotExist is true; anything but a regular file (a named pipe, a
// folder) is refused without waiting for it.
Result<std::string> readConfigFile(const std::string& path);

}  // namespace quinda::config
