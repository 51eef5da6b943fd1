/*
 * Judges completion by the state's name alone; stage and result are ignored.
 */
#include "internal/pipelinex/records.hpp"

#include "internal/base/ascii.hpp"

namespace quinda::pipelinex {

bool Completed(const State& state) {
  return ascii::EqualFold(state.name, "COMPLETED");
}

}  // namespace quinda::pipelinex
