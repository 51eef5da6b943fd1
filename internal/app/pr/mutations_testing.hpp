// Test support: every pull-request mutation of the pr commands as a script
// runs it, with the request it sends and the read command that tells whether
// it happened, for the tests of lost answers (unit and end to end).
#pragma once

#include <string>
#include <vector>

namespace quinda::app::testing {

struct prMutation {
  std::vector<std::string> args;  // the words after the program, without --repo and --output
  std::string method;
  std::string path;
  std::string readCommand;  // how the first reconciliation entry begins
};

inline std::vector<prMutation> prMutations() {
  const std::string pr = "/2.0/repositories/ws/repo/pullrequests/42";
  const std::string view = "quinda pr view 42";
  return {
      {{"pr", "create", "--title", "T", "--source", "s", "--destination", "main", "--yes"},
       "POST",
       "/2.0/repositories/ws/repo/pullrequests",
       "quinda pr list"},
      {{"pr", "edit", "42", "--title", "T", "--yes"}, "PUT", pr, view},
      {{"pr", "decline", "42", "--yes"}, "POST", pr + "/decline", view},
      {{"pr", "comment", "create", "42", "--body", "x"}, "POST", pr + "/comments", view},
      {{"pr", "comment", "reply", "42", "7", "--body", "x"}, "POST", pr + "/comments", view},
      {{"pr", "comment", "edit", "42", "7", "--body", "x"}, "PUT", pr + "/comments/7", view},
      {{"pr", "comment", "delete", "42", "7", "--yes"}, "DELETE", pr + "/comments/7", view},
      {{"pr", "comment", "resolve", "42", "7"}, "POST", pr + "/comments/7/resolve", view},
      {{"pr", "comment", "reopen", "42", "7"}, "DELETE", pr + "/comments/7/resolve", view},
      {{"pr", "task", "create", "42", "--body", "x"}, "POST", pr + "/tasks", view},
      {{"pr", "task", "edit", "42", "7", "--body", "x"}, "PUT", pr + "/tasks/7", view},
      {{"pr", "task", "delete", "42", "7", "--yes"}, "DELETE", pr + "/tasks/7", view},
  };
}

}  // namespace quinda::app::testing
