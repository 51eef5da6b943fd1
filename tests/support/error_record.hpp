// The error record of a failure, for comparisons in tests.
#pragma once

#include <ostream>
#include <string>

#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::testsupport {

// Code, message and exit code of a failure; all empty (exit 0) for success.
struct Failure {
  std::string code;
  std::string message;
  int exit = 0;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// A failure without record has code "<no record>" and the error's message.
Failure FailureOf(const Error& e);
Failure FailureOf(const Status& s);
// "<code>: <message>" of the first record, or "<no record> <message>".
std::string CodeAndMessage(const Error& e);
std::ostream& operator<<(std::ostream& os, const Failure& f);

// The first error record of err; fails the test (and gives an empty record)
// when there is none.
const clierr::Error& MustRecord(const Error& err);

}  // namespace quinda::testsupport
