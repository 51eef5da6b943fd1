// The migration input: a small, strictly decoded file of per-login
// expectations. Its checks look at the file alone; whether a named login
// exists and whether an expectation suits its credential type is decided
// during verification.
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "internal/app/auth/migrate.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/stop.hpp"
#include "internal/config/names.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::app {
namespace {

// The file as decoded: an absent or null profiles table is kept apart from
// an empty one.
struct wireMigrationInput {
  std::string schema_version;
  std::optional<std::map<std::string, authMigrationProfileInput>> profiles;

  static constexpr auto json_fields() {
    using json::Field;
    using W = wireMigrationInput;
    return json::Fields(Field("schema_version", &W::schema_version),
                        Field("profiles", &W::profiles));
  }
};

Error inputField(std::string_view detail) {
  return clierr::ToError(clierr::Field("input", detail));
}

Error entryError(const std::string& name, std::string_view ending) {
  return inputField("profile " + name + std::string(ending));
}

}  // namespace

bool authMigrationProfileInput::hasBoundary() const {
  return !repository.empty() || !repository_uuid.empty() || !resource_kind.empty() ||
         !resource_uuid.empty() || !workspace_uuid.empty() || !project_uuid.empty();
}

Result<authMigrationInput> decodeAuthMigrationInput(std::string_view bytes) {
  if (bytes.size() > kMaxAuthMigrationInputBytes) {
    return Fail(inputField("migration input exceeds 64 KiB"));
  }
  wireMigrationInput wire;
  if (Status s = oauthprotocol::StrictDecode(bytes, wire); !s) {
    return clierr::Fail(
        clierr::Wrap("invalid_migration_input", "migration input is invalid", 2, s.error()));
  }
  if (wire.schema_version != kAuthMigrationInputSchema || !wire.profiles) {
    return Fail(inputField("expected quinda.auth-migration-input.v1"));
  }
  authMigrationInput input;
  input.profiles = std::move(*wire.profiles);
  for (const auto& [name, entry] : input.profiles) {
    if (Status s = config::ValidateProfileName(name); !s) {
      return Fail(inputField(s.error().Message()));
    }
  }
  if (Status s = validateAuthMigrationInput(input); !s) return Fail(s.error());
  return input;
}

Result<authMigrationInput> readAuthMigrationInput(const Context& ctx, InputStream& in,
                                                  const std::string& value) {
  if (value.empty()) return authMigrationInput{};
  std::unique_ptr<InputStream> named;
  if (value != "-") {
    auto opened = openNamedInput(value);
    if (!opened) return Fail(inputField(opened.error().Message()));
    named = std::move(*opened);
  }
  // Never more than one byte past the cap, so an oversized input is told
  // without reading all of it.
  bool over = false;
  auto bytes = readStreamBytes(ctx, named ? *named : in, kMaxAuthMigrationInputBytes, &over);
  if (!bytes) {
    if (clierr::Record stop =
            clierr::Stopped(clierr::StopSurface::kMigrationInputRead, bytes.error())) {
      return clierr::Fail(stop);
    }
  }
  // A named file that cannot be read is the caller's input fault, as one that
  // cannot be opened.
  if (!bytes) return Fail(named ? inputField(bytes.error().Message()) : bytes.error());
  if (over) return Fail(inputField("migration input exceeds 64 KiB"));
  return decodeAuthMigrationInput(*bytes);
}

Status validateAuthMigrationInput(const authMigrationInput& input) {
  for (const auto& [name, e] : input.profiles) {
    if (!e.expected_account_uuid.empty() && !config::validUUID(e.expected_account_uuid)) {
      return Fail(entryError(name, " expected_account_uuid is invalid"));
    }
    if (!e.hasBoundary()) continue;
    if (e.repository.empty())
      return Fail(entryError(name, " resource boundary requires repository"));
    if (auto repo = contextx::NormalizeRepo(e.repository); !repo) return Fail(repo.error());
    const std::pair<const char*, const std::string*> uuids[] = {
        {"repository_uuid", &e.repository_uuid},
        {"resource_uuid", &e.resource_uuid},
        {"workspace_uuid", &e.workspace_uuid},
    };
    for (const auto& [member, v] : uuids) {
      if (!config::validUUID(*v))
        return Fail(entryError(name, fmt::format(" {} is invalid", member)));
    }
    if (e.resource_kind == "repository" || e.resource_kind == "project") {
      if (!config::validUUID(e.project_uuid)) {
        return Fail(entryError(name, " project_uuid is invalid"));
      }
    } else if (e.resource_kind == "workspace") {
      if (!e.project_uuid.empty()) {
        return Fail(entryError(name, " project_uuid must be omitted for workspace scope"));
      }
    } else {
      return Fail(entryError(name, " resource_kind is invalid"));
    }
  }
  return {};
}

}  // namespace quinda::app
