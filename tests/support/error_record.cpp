/*
 * Turns an error into values a test can compare or print, using its clierr record when there is
 * one and a marked substitute otherwise.
 */
#include "tests/support/error_record.hpp"

#include <gtest/gtest.h>

namespace quinda::testsupport {

Failure FailureOf(const Error& e) {
  const clierr::Error* r = clierr::Find(e);
  if (r == nullptr) return {"<no record>", e.Message(), clierr::Exit(e)};
  return {r->Code, r->Message, clierr::Exit(e)};
}

Failure FailureOf(const Status& s) {
  if (s) return {};
  return FailureOf(s.error());
}

std::string CodeAndMessage(const Error& e) {
  const clierr::Error* r = clierr::Find(e);
  return r ? r->Code + ": " + r->Message : "<no record> " + e.Message();
}

std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << "{" << f.code << ", \"" << f.message << "\", " << f.exit << "}";
}

const clierr::Error& MustRecord(const Error& err) {
  // Static because a reference to it is returned: ADD_FAILURE does not end the test, so the caller
  // goes on to read this object.
  static const clierr::Error none("none", "", 0);
  const clierr::Error* r = clierr::Find(err);
  if (r == nullptr) {
    ADD_FAILURE() << "no error record in: " << err.Message();
    return none;
  }
  return *r;
}

}  // namespace quinda::testsupport
