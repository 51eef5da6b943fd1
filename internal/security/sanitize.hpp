// Guards that keep untrusted text from acting on the user's terminal.
#pragma once

#include <string>
#include <string_view>

namespace quinda::security {

// Makes any bytes safe to print on a terminal: invalid UTF-8, escape
// sequences, carriage returns, control characters (C0 and C1) and
// bidirectional formatting characters are replaced by visible marks, so they
// cannot move the cursor, recolour or retitle the terminal, or reorder what is
// shown. The result is always valid UTF-8. Pure; never fails.
std::string SanitizeTerminal(std::string_view bytes);

}  // namespace quinda::security
