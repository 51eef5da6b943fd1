// Turning a catalogue operation and its named parameters into a concrete
// request, and checking an assembled request against what the pinned
// catalogue describes for it.
#pragma once

#include <string>
#include <vector>

#include "internal/app/api/body.hpp"
#include "internal/base/error.hpp"
#include "internal/spec/catalogue.hpp"

namespace quinda::app {

struct boundOperation {
  std::string path;  // "/2.0/..." with every placeholder filled and encoded
  apiQueryValues query;
};

// Fills the template's placeholders from --param (each value one encoded path
// segment, first values first); what is left of --param, then --query, are
// the query values.
Result<boundOperation> bindOperation(const spec::Operation& op,
                                     const std::vector<std::string>& params,
                                     const std::vector<std::string>& query);

// The findings of the catalogue check in mode "warn", or the first one as
// "openapi_validation_failed" in mode "strict"; nothing in mode "off".
Result<std::vector<std::string>> validateOperationInput(const apiQueryValues& query,
                                                        const apiHeaders& headers,
                                                        const std::string& body,
                                                        const std::string& mode,
                                                        const spec::Operation& op);

}  // namespace quinda::app
