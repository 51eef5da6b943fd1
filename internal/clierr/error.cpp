#include "internal/clierr/error.hpp"

#include <fmt/format.h>

#include "internal/clierr/local_save.hpp"
#include "internal/clierr/stop.hpp"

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
  if (Record stop = Stopped(StopSurface::kCommand, err)) return stop->ExitCode;
  if (const Error* rec = Find(err); rec != nullptr && rec->ExitCode != 0) return rec->ExitCode;
  return 2;
}

std::shared_ptr<const Error> PublicError(const quinda::Error& err) {
  if (const auto* rec = err.As<Error>(); rec != nullptr) {
    // Keep the record alive through an aliasing handle on the chain.
    return std::shared_ptr<const Error>(err.Shared(), rec);
  }
  // An interrupt or a deadline that ended a step which had no record of its
  // own is still no internal fault: it says what happened, and nothing more
  // is known about what the command had done by then.
  if (Record stop = Stopped(StopSurface::kCommand, err)) return stop;
  // A save of local state that the command did not report itself.
  if (Record saved = LocalSaveFailed(err)) return saved;
  return Wrap("internal_error", "unexpected internal error", 2, err);
}

}  // namespace quinda::clierr
