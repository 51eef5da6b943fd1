// The product version of the running operating system, in the release
// feed's min_os terms; empty where the platform names none.
#pragma once

#include <string>

namespace quinda::updatecheck {

std::string OSProductVersion();

}  // namespace quinda::updatecheck
