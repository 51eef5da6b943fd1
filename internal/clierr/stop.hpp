// The one place where a stop (an interrupt, or a deadline that passed) that
// ended a step becomes an error record. Each surface that reports stops has a
// small table of its own in stop.cpp: the codes are the same everywhere
// ("request_interrupted", "request_timeout"), while the texts, the exit codes
// and whether a retry may help differ by surface on purpose.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::clierr {

enum class StopSurface {
  // A command's failure that has no record of its own: 130 for an
  // interrupt, 8 (retryable) for a deadline. Exit follows the same table.
  kCommand,
  // An agent's tool call: 7 (retryable) for a deadline, as the agent's other
  // transport failures, and 130 for an interrupt; a deadline is looked for
  // first.
  kAgentCall,
  // A request that the command's end abandoned before it changed anything
  // (outcome "not_sent"); anything but an interrupt counts as the deadline.
  // The detail says when ("before the request was sent").
  kUnsentRequest,
  // An interrupt while the body of an API request was read: nothing was
  // sent (outcome "not_sent"). A deadline is no stop here.
  kRequestBodyRead,
  // An interrupt while the input of a login migration was read: nothing was
  // changed. A deadline is no stop here.
  kMigrationInputRead,
  // A change that was saved, whose result was not shown: 130 or 8, neither
  // retryable. The detail says what was saved.
  kSavedUnshown,
};

// The record of the stop that stop holds, as surface reports it: the first
// row of the surface's table whose kind is anywhere in the chain. detail,
// when not empty, follows the row's message, joined as the surface joins it.
// The record wraps cause, or stop itself when cause is empty. nullptr when the
// chain holds no stop that the surface reports.
Record Stopped(StopSurface surface, const quinda::Error& stop, std::string_view detail = {},
               quinda::Error cause = {});

}  // namespace quinda::clierr
