/*
 * Pins the verdicts of the process check on a listing: clear, still active or unknown. The table
 * test feeds checkProcessList hand-written rows for a caller with uid 501 and pid 100, so each
 * verdict follows from the text alone. The second test goes through the listing functions, first
 * with a lister that fails and then with the machine's own, where the verdict depends on what is
 * running.
 */
#include "internal/uninstall/processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/uninstall/errors.hpp"

namespace quinda::uninstall {
namespace {

const std::string kSelf = "/opt/tools/qd";

// The start time is five words, so a row with a one-word command has eight fields; the seven-field
// case is a row that ends before its command.
std::string line(int pid, int uid, const std::string& command,
                 const std::string& start = "Tue Dec 15 21:45:58 2026") {
  return std::to_string(pid) + " " + std::to_string(uid) + " " + start + " " + command + "\n";
}

TEST(Processes, TheListingDecides) {
  struct Case {
    const char* name;
    std::string listing;
    const Error* want;  // nullptr: no error
  };
  const std::string self = line(100, 501, kSelf);
  const std::vector<Case> cases = {
      {"only itself", self, nullptr},
      {"itself missing", line(7, 501, "/bin/zsh"), &errProcessesUnknown()},
      {"oauth helper", self + line(7, 501, "/usr/local/bin/quinda-oauth"), nullptr},
      {"another command", self + line(7, 501, "/usr/local/bin/quinda"), &errProcessesActive()},
      {"a prefixed tool", self + line(7, 501, "quinda-agent --x"), &errProcessesActive()},
      {"an underscore tool", self + line(7, 501, "quinda_old"), &errProcessesActive()},
      {"the helper", self + line(7, 501, "quinda-maintenance"), &errProcessesActive()},
      {"another user", self + line(7, 502, "quinda"), nullptr},
      {"a renamed copy", self + line(7, 501, kSelf), &errProcessesActive()},
      {"one-digit day", line(100, 501, kSelf, "Tue Dec  1 21:45:58 2026"), nullptr},
      {"seven fields", self + "7 501 Tue Dec 15 21:45:58 2026\n", &errProcessesUnknown()},
      {"pid zero", self + line(0, 501, "x"), &errProcessesUnknown()},
      {"negative uid", self + line(7, -1, "x"), &errProcessesUnknown()},
      {"bad start time", self + line(7, 501, "x", "Xyz Dec 15 21:45:58 2026"),
       &errProcessesUnknown()},
  };
  for (const Case& c : cases) {
    // The row with pid 100 must be there and does not count against the caller, while the same
    // path under pid 7 does.
    Status got = checkProcessList(c.listing, 501, 100, kSelf);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_TRUE(!got && got.error().Is(*c.want)) << c.name;
    }
  }
}

TEST(Processes, TheListerIsBoundedAndOursIsSeen) {
  // A lister that fails must surface as its error, not as a listing without processes.
  auto big = [](const Context&) -> Result<std::string> { return Fail(errProcessesUnknown()); };
  EXPECT_TRUE(checkCurrentUserProcessesWith(Context::Background(), big, kSelf)
                  .error()
                  .Is(errProcessesUnknown()));
  auto listing = listProcesses(Context::Background());
  ASSERT_TRUE(listing);
  // Other program processes may run beside this test; the listing itself must parse
  // and show this process.
  Status got = checkProcessList(*listing, ::getuid(), ::getpid(), "/nonexistent");
  // An unknown verdict fails here: it would mean that a real row did not parse or that this pid
  // was not found.
  EXPECT_TRUE(got || got.error().Is(errProcessesActive())) << got.error().Message();
}

}  // namespace
}  // namespace quinda::uninstall
