#include "internal/clierr/error.hpp"

#include <fmt/format.h>

namespace quinda::clierr {

std::string Error::Text() const {
  if (!Message.empty()) return Message;
  if (cause_) return cause_.Message();
  return Code;
}

Record New(std::string code, std::string message, int exit_code) {
  return std::make_shared<Error>(std::move(code), std::move(message), exit_code);
}

Record Wrap(std::string code, std::string message, int exit_code, quinda::Error cause) {
  return std::make_shared<Error>(std::move(code), std::move(message), exit_code, std::move(cause));
}

Record Field(std::string_view name, std::string_view detail) {
  return New(fmt::format("invalid_{}", name), fmt::format("{}: {}", name, detail), 2);
}

int Exit(const quinda::Error& err) {
  if (!err) return 0;
  if (err.Is(quinda::Canceled())) return 130;
  if (err.Is(quinda::DeadlineExceeded())) return 8;
  if (const Error* rec = Find(err); rec != nullptr && rec->ExitCode != 0) return rec->ExitCode;
  return 2;
}

}  // namespace quinda::clierr
