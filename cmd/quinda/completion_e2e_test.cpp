// The completion scripts of the real command tree, loaded and asked by real
// bash, zsh and fish sessions against the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/shell.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool haveShell(const char* shell) {
  return quinda::testsupport::HaveShell(shell);
}

// Runs a shell program with the program's folder first on PATH; gives what it printed.
std::string runShell(const std::string& shell, const std::string& program) {
  return quinda::testsupport::RunShell(shell, program,
                                       std::filesystem::path(QUINDA_BINARY).parent_path().string(),
                                       std::chrono::seconds(60));
}

// A bash function that completes a command line as bash would at its end
// ("ask LINE WORDS...") and prints the line and the candidates.
constexpr std::string_view kBashAsk = R"(ask() {
  COMP_LINE=$1; COMP_POINT=${#1}
  shift
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  __quinda_complete
  echo "[$COMP_LINE] ${COMPREPLY[*]}"
}
)";

TEST(CompletionE2E, Bash) {
  if (!haveShell("bash")) GTEST_SKIP() << "bash is not installed";
  std::string out = runShell("bash", R"(
source <(quinda completion bash)
complete -p quinda
)" + std::string(kBashAsk) + R"(
ask "quinda " quinda ""
ask "quinda ver" quinda ver
ask "quinda completion " quinda completion ""
ask "quinda --unsafe" quinda --unsafe
ask "quinda help p" quinda help p
)");
  EXPECT_EQ(out,
            "complete -F __quinda_complete quinda\n"
            "[quinda ] api auth capabilities completion context help login mcp pipeline pr "
            "uninstall update version\n"
            "[quinda ver] version\n"
            "[quinda completion ] bash fish powershell zsh\n"
            "[quinda --unsafe] --unsafe-tty\n"
            "[quinda help p] pipeline pr\n");
}

TEST(CompletionE2E, Zsh) {
  if (!haveShell("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::string out = runShell("zsh", R"(
for d in $fpath; do [[ -f $d/compinit ]] && core=$d; done
fpath=($core/Base $core)
autoload -Uz compinit && compinit -u -D
source <(quinda completion zsh)
print -r -- "registered: $_comps[quinda]"
_describe() { print -rl -- "${comps[@]}"; }
_files() { print -r -- "files: $*"; }
ask() { words=("$@"); CURRENT=$#; print -r -- "[$words]"; _quinda; }
ask quinda ver
ask quinda completion z
ask quinda p
ask quinda api describe 'GET\ /user/perm'
)");
  EXPECT_EQ(out,
            "registered: _quinda\n"
            "[quinda ver]\n"
            "version:Show the installed version and build information.\n"
            "[quinda completion z]\n"
            "zsh:Print zsh shell completion instructions.\n"
            "[quinda p]\n"
            "pipeline:Run Pipelines and read their results and logs.\n"
            "pr:Review and manage pull requests.\n"
            "[quinda api describe GET\\ /user/perm]\n"
            "GET /user/permissions/repositories\n"
            "GET /user/permissions/workspaces\n");
}

TEST(CompletionE2E, Fish) {
  if (!haveShell("fish")) GTEST_SKIP() << "fish is not installed";
  std::string out = runShell("fish", R"(
quinda completion fish | source
for line in 'quinda ver' 'quinda completion b' 'quinda un' \
        "quinda api call 'GET /user/perm" 'quinda api describe GET\ /user/perm' \
        'quinda api call "GET /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/me'
    echo "[$line]"
    complete -C"$line"
end
)");
  EXPECT_EQ(out,
            "[quinda ver]\n"
            "version\tShow the installed version and build information.\n"
            "[quinda completion b]\n"
            "bash\tPrint bash shell completion instructions.\n"
            "[quinda un]\n"
            "uninstall\tRemove Quinda from this Mac and clean up your selected local data.\n"
            "[quinda api call 'GET /user/perm]\n"
            "GET /user/permissions/repositories\n"
            "GET /user/permissions/workspaces\n"
            "[quinda api describe GET\\ /user/perm]\n"
            "GET /user/permissions/repositories\n"
            "GET /user/permissions/workspaces\n"
            "[quinda api call \"GET "
            "/repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/me]\n"
            "GET /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge/"
            "task-status/{task_id}\n");
}

// An API operation ("GET /path") typed past its blank in an interactive bash,
// as a person types it: each Tab goes through readline, which lists the
// candidates whole (not the ends of their paths) and puts them on the line
// quoted, so the word the command gets is the operation.
TEST(CompletionE2E, BashInATerminalCompletesAnOperationPastItsBlank) {
  if (!haveShell("bash") || !haveShell("script")) GTEST_SKIP() << "needs bash and script";
  // The keys are typed ahead: readline reads them one by one after the
  // prompt, each Tab's completion done before the next key. A line ends as a
  // comment (Meta-#), so nothing runs, and fc prints it as it was taken.
  std::string out = runShell("bash", R"(
printf '%s\n' "PS1='$ '" 'HISTFILE=' 'source <(quinda completion bash)' > rc
printf '%s' 'quinda api call GET\ /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/' \
  $'\t\t\tme\t\e#fc -ln -1\n' \
  "quinda api describe 'POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/me" \
  $'\t\e#fc -ln -1\n' 'exit' $'\n' |
  script -qfc 'bash --noprofile --rcfile rc -i' /dev/null
)");
  const std::string path = "/repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/";
  // The list: every candidate whole, on a line of its own.
  for (const char* end : {"activity", "diff", "merge/task-status/{task_id}", "tasks/{task_id}"}) {
    EXPECT_THAT(out, HasSubstr("\nGET " + path + end + "\r\n")) << end << "\n" << out;
  }
  EXPECT_THAT(out, Not(HasSubstr("\n{task_id}"))) << out;
  // What the lines became.
  EXPECT_THAT(out, HasSubstr("#quinda api call 'GET " + path + "merge/task-status/{task_id}' \r\n"))
      << out;
  EXPECT_THAT(out, HasSubstr("#quinda api describe 'POST " + path + "merge' \r\n")) << out;
}

// Values from closed sets, and the names saved on this machine, are offered
// instead of the file names of the folder; free text still gets file names.
TEST(CompletionE2E, ValuesOfClosedSetsAndSavedNames) {
  if (!haveShell("bash")) GTEST_SKIP() << "bash is not installed";
  std::string out = runShell("bash", R"(
umask 077
mkdir -p .git config/quinda/mcp
printf '%s' '{"schema_version":"quinda.config.v1","active_profile":"work","profiles":{"ci":{"auth_type":"access-token","policy":"admin"},"work":{"auth_type":"access-token","policy":"read-only"}}}' > config/quinda/config.json
: > config/quinda/mcp/quinda-work.json
source <(quinda completion bash)
)" + std::string(kBashAsk) + R"(
ask "quinda pr list -o " quinda pr list -o ""
ask "quinda pr view 1 --output=" quinda pr view 1 --output=
ask "quinda pr diff 1 -o " quinda pr diff 1 -o ""
ask "quinda pr list --state " quinda pr list --state ""
ask "quinda pr merge --strategy sq" quinda pr merge --strategy sq
ask "quinda login --type " quinda login --type ""
ask "quinda login --policy r" quinda login --policy r
ask "quinda pr list --profile " quinda pr list --profile ""
ask "quinda auth switch " quinda auth switch ""
ask "quinda auth switch ci " quinda auth switch ci ""
ask "quinda mcp show " quinda mcp show ""
ask "quinda mcp setup --permissions " quinda mcp setup --permissions ""
ask "quinda pr create --description-file ." quinda pr create --description-file .
ask "quinda api request " quinda api request ""
ask "quinda api request G" quinda api request G
ask "quinda api request GET " quinda api request GET ""
ask "quinda api describe 'POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/me" quinda api describe "'POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/me"
ask "quinda api call GET\ /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge/" quinda api call "GET\ /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge/"
ask "quinda api call 'GET /addon' " quinda api call "'GET /addon'" ""
)");
  EXPECT_EQ(out,
            "[quinda pr list -o ] auto json jsonl text table\n"
            "[quinda pr view 1 --output=] auto json jsonl text table\n"
            "[quinda pr diff 1 -o ] auto text raw\n"
            "[quinda pr list --state ] OPEN MERGED DECLINED SUPERSEDED\n"
            "[quinda pr merge --strategy sq] squash squash_fast_forward\n"
            "[quinda login --type ] oauth api-token access-token\n"
            "[quinda login --policy r] review-write read-only\n"
            "[quinda pr list --profile ] ci work\n"
            "[quinda auth switch ] ci work\n"
            "[quinda auth switch ci ] \n"
            "[quinda mcp show ] quinda-work\n"
            "[quinda mcp setup --permissions ] development review read-only\n"
            "[quinda pr create --description-file .] . .git ..\n"
            "[quinda api request ] GET POST PUT DELETE\n"
            "[quinda api request G] GET\n"
            "[quinda api request GET ] \n"
            "[quinda api describe 'POST "
            "/repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/me] POST "
            "/repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge\n"
            "[quinda api call GET\\ "
            "/repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge/] 'GET "
            "/repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/merge/"
            "task-status/{task_id}'\n"
            "[quinda api call 'GET /addon' ] \n");
}

TEST(CompletionE2E, PowerShellScriptNamesTheProgram) {
  std::string out = runShell("bash", "quinda completion powershell -o table\n");
  EXPECT_THAT(out, HasSubstr("Register-ArgumentCompleter -CommandName 'quinda' -Native"));
  EXPECT_THAT(out, HasSubstr("__completeNoDesc"));
}

}  // namespace
