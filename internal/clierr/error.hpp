// The error record: every failure reported to a person, a script or an agent
// is one record with a stable code, a message, the process exit code and what
// is known about the upstream answer and the effect of a mutation. A record is
// a node of a quinda::Error chain, so it can wrap a cause and be wrapped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"

namespace quinda::clierr {

// What is known about the effect of a request that failed.
inline constexpr std::string_view OutcomeNotSent = "not_sent";
inline constexpr std::string_view OutcomeConfirmed = "confirmed";
inline constexpr std::string_view OutcomeConfirmedRejected = "confirmed_rejected";
inline constexpr std::string_view OutcomeUnknown = "outcome_unknown";
inline constexpr std::string_view OutcomePartial = "partial";

class Error final : public WrappedNode {
 public:
  Error(std::string code, std::string message, int exit_code, quinda::Error cause = {})
      : WrappedNode(std::move(cause)),
        Code(std::move(code)),
        Message(std::move(message)),
        ExitCode(exit_code) {}

  std::string Code;
  std::string Message;  // may be empty
  int ExitCode = 0;     // 0: not set
  int HTTPStatus = 0;   // 0: no upstream answer
  // The upstream error body as received: a decoded JSON value, or text (and
  // bytes) held as a JSON string. Absent when there was none.
  std::optional<json::Value> Upstream;
  bool Retryable = false;
  std::string Outcome;  // one of the Outcome* values, or empty
  std::string TraceID;
  std::vector<std::string> Reconciliation;
  std::vector<model::RecoveryAction> Actions;

  // The wrapped cause (never serialised); the empty handle when none.
  const quinda::Error& Cause() const { return cause_; }
  void SetCause(quinda::Error cause) { cause_ = std::move(cause); }

  // Message when set, else the cause's text, else the code.
  std::string Text() const override;
};

using Record = std::shared_ptr<Error>;

// A record with code, message and exit code only.
Record New(std::string code, std::string message, int exit_code);
// The same, with the cause set.
Record Wrap(std::string code, std::string message, int exit_code, quinda::Error cause);
// One invalid input field: code "invalid_<name>", message "<name>: <detail>", exit 2.
Record Field(std::string_view name, std::string_view detail);

// The record as an error chain handle.
inline quinda::Error ToError(Record r) {
  return quinda::Error(std::move(r));
}
// Shorthand for returning a record from a Result/Status function.
inline quinda::unexpected<quinda::Error> Fail(Record r) {
  return quinda::unexpected<quinda::Error>(ToError(std::move(r)));
}

// The failed status of one invalid input field (see Field).
inline quinda::Status FailField(std::string_view name, std::string_view detail) {
  return Fail(Field(name, detail));
}
// A record with code, message and exit code only, as an error chain handle.
inline quinda::Error NewError(std::string code, std::string message, int exit_code) {
  return ToError(New(std::move(code), std::move(message), exit_code));
}

// The first record walking the chain from the outside in, or nullptr.
inline const Error* Find(const quinda::Error& err) {
  return err.As<Error>();
}

// The process exit code for an error: 0 for none; 130 when a cancellation is
// anywhere in the chain; else 8 for an exceeded deadline anywhere (a command's
// stops, stop.hpp); else the first record's exit code when not 0; else 2.
int Exit(const quinda::Error& err);

// The first error record in the chain, or a new record standing for an error
// that has none: a command's stop record (stop.hpp) for a chain that holds a
// cancellation ("request_interrupted", exit 130) or an exceeded deadline
// ("request_timeout", exit 8, retryable); a failed save of local state
// (local_save.hpp); else "internal_error" ("unexpected internal error", exit 2).
std::shared_ptr<const Error> PublicError(const quinda::Error& err);

}  // namespace quinda::clierr
