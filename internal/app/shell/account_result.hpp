// The result shape of the account and repository-login commands: in text and
// table mode the warnings go to the error stream and the human text to
// standard output; in every other mode the envelope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

Status accountResult(const output::Writer& writer, std::string_view command, json::Value data,
                     std::string_view text, const model::Context& context,
                     const std::vector<std::string>& warnings);

// The same through the application's one writer.
inline Status accountResult(App& app, std::string_view command, json::Value data,
                            std::string_view text, const model::Context& context,
                            const std::vector<std::string>& warnings) {
  return accountResult(app.writer(), command, std::move(data), text, context, warnings);
}

}  // namespace quinda::app
