// Recovery guidance and the recovery middleware.
#include "internal/app/mcp/server/recovery.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/mcp/server/login_guidance.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

namespace {

using json::Value;

// The state of the call this thread runs. The MCP library runs a request's
// middlewares, its tool wrapper and its handler one inside the other on the
// request's own thread, so the state the middleware sets is the one every
// capture of that call finds; other threads never see it.
thread_local std::shared_ptr<mcpRecoveryState> currentRecovery;

// Sets the thread's state for the extent of one call.
struct recoveryScope {
  // The state that was current before this call, null for an outermost one.
  std::shared_ptr<mcpRecoveryState> saved;
  // Swaps in one step, so a call nested on the same thread hides the outer call's state only while
  // it runs.
  explicit recoveryScope(std::shared_ptr<mcpRecoveryState> state)
      : saved(std::exchange(currentRecovery, std::move(state))) {}
  // Runs on an exception too, so a thread that goes on to another request does not keep a finished
  // call's state.
  ~recoveryScope() { currentRecovery = std::move(saved); }
  // A copy would put the old state back a second time, at the end of its own life.
  recoveryScope(const recoveryScope&) = delete;
  recoveryScope& operator=(const recoveryScope&) = delete;
};

// Repeated keys are no error and the last one counts: {"a":1,"a":2} reads as 2. Text that does not
// parse gives nothing, which the argument readers treat like an absent argument.
std::optional<Value> parseRaw(const std::string& raw) {
  json::ParseOptions po;
  po.duplicates = json::Duplicates::LastWins;
  auto v = json::Parse(raw, po);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Points into the map, so it is valid only while the entry stays there.
const std::string* rawArgument(const std::map<std::string, std::string>& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &it->second;
}

// The limit applies to the raw JSON with its quotes and escapes, so at most 510 bytes fit between
// the quotes. It is tested before parsing, which keeps a huge argument from being parsed just for
// guidance.
std::optional<std::string> stringArgument(const std::map<std::string, std::string>& args,
                                          const char* key) {
  const std::string* raw = rawArgument(args, key);
  if (raw == nullptr || raw->size() > 512) return std::nullopt;
  auto v = parseRaw(*raw);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->Str());
}

// 0 stands for "not given" throughout the recovery target, so missing, negative and non-numeric
// values all end there. The number 7 gives 7, the string "7" gives 0.
int64_t positiveArgument(const std::map<std::string, std::string>& args, const char* key) {
  const std::string* raw = rawArgument(args, key);
  if (raw == nullptr) return 0;
  auto v = parseRaw(*raw);
  if (!v || !v->IsNumber()) return 0;
  auto n = v->AsInt64();
  return n && *n > 0 ? *n : 0;
}

// "#" followed by a decimal greater than 0; a leading sign is accepted.
bool buildReference(std::string_view p) {
  // The sign is taken off by hand because from_chars does not accept a plus: "#+7" passes, while
  // "#-7", "#0" and a bare "#" do not.
  if (!p.starts_with('#')) return false;
  std::string_view digits = p.substr(1);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end test refuses trailing text such as "#12x", and ec refuses a number too large for 64
  // bits. n > 0 also catches "#+-7", where from_chars reads the second sign itself.
  return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
         !negative && n > 0;
}

// Without a schema version of its own, content that names none cannot pass for an error envelope
// in recoveredContent.
model::ErrorEnvelope emptyEnvelope() {
  model::ErrorEnvelope e;
  e.schema_version.clear();
  return e;
}

// The error envelope as a failed result's structured content carries it;
// members that are absent or of another type leave e's.
model::ErrorEnvelope readEnvelope(const Value& v, model::ErrorEnvelope e = emptyEnvelope()) {
  // Passing an envelope as e lays these members over it, which recoveredContent uses to put error
  // details on top of the outer envelope.
  if (!v.IsObject()) return e;
  for (const auto& [key, m] : v.Members()) {
    if (key == "schema_version" && m.IsString()) e.schema_version = m.Str();
    if (key == "code" && m.IsString()) e.code = m.Str();
    if (key == "message" && m.IsString()) e.message = m.Str();
    if (key == "http_status" && m.IsNumber()) {
      if (auto n = m.AsInt64()) e.http_status = static_cast<int>(*n);
    }
    // A null upstream counts as absent and leaves the one e already has.
    if (key == "upstream" && !m.IsNull()) e.upstream = m;
    if (key == "retryable" && m.IsBool()) e.retryable = m.AsBool();
    if (key == "outcome" && m.IsString()) e.outcome = m.Str();
    if (key == "trace_id" && m.IsString()) e.trace_id = m.Str();
    if (key == "reconciliation" && m.IsArray()) {
      // A list that is present replaces e's lines instead of adding to them, and items that are
      // not strings are skipped.
      e.reconciliation.clear();
      for (const Value& line : m.Items()) {
        if (line.IsString()) e.reconciliation.emplace_back(line.Str());
      }
    }
  }
  return e;
}

// Members in ascending byte order at every level, numbers as written.
Value sortedKeys(Value v) {
  if (v.IsArray()) {
    for (Value& item : v.Items()) item = sortedKeys(std::move(item));
  } else if (v.IsObject()) {
    const auto members = v.Members();
    for (auto& [k, m] : members) m = sortedKeys(std::move(m));
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return v;
}

// The OAuth error of an upstream body, at most four levels deep.
std::string upstreamOAuthError(const std::optional<Value>& upstream) {
  // Each turn goes one current_error deeper, the key under which wrapRecoveryUpstream nests the
  // original body. For {"oauth_refresh_diagnostic":{},"current_error":{"error":"invalid_client"}}
  // the second turn returns "invalid_client".
  const Value* level = upstream ? &*upstream : nullptr;
  for (int depth = 0; depth < 4 && level != nullptr; ++depth) {
    if (!level->IsObject()) return "";
    const Value* error = level->Find("error");
    if (error != nullptr && error->IsString()) return std::string(error->Str());
    // If every member is a string, current_error cannot be an object, so there is nothing further
    // down. An empty object counts as all strings and stops here too.
    const bool allStrings = std::all_of(level->Members().begin(), level->Members().end(),
                                        [](const auto& m) { return m.second.IsString(); });
    if (allStrings) return "";
    level = level->Find("current_error");
  }
  return "";
}

// Collects the recovery steps of one failure in the order they are added. A request for a tool
// step gives exactly one entry: the tool call, or a step for a person when the connection lacks
// the tool or no usable repository is known. It keeps a reference to the state, which must outlive
// it.
class steps {
 public:
  steps(const mcpRecoveryState& state) : state_(state) {}

  // Leaves tool and arguments empty; actionJSON writes those two for tool steps alone.
  void human(std::string message) { out_.push_back({"human", "", Value(), std::move(message)}); }

  // The step of calling the tool with the role.
  void tool(mcpToolRole role, Value arguments, std::string message) {
    const std::string name(mcpToolNamed(role));
    const mcpConnection& conn = *state_.connection;
    // An agent can only follow a step whose tool this connection offers, so a missing one becomes
    // a request to a person.
    if (!conn.recoverySteps.contains(name)) {
      human("This connection has no " + name +
            " tool. Ask a person to inspect the known target in Bitbucket before repeating the "
            "action.");
      return;
    }
    // Null means "no arguments" to callers, but the repository is set on an object and the record
    // should show {}.
    if (arguments.IsNull()) arguments = Value::MakeObject();
    // Only a connection with targets takes the repository per call; one without them works on the
    // repository of its session. The name must have a row in the tool table, since the row is read
    // directly.
    if (conn.targets && findMCPTool(name)->repositoryArgument) {
      // A restricted connection accepts only its repository exactly as it
      // stores it (perhaps by UUIDs), never Bitbucket's full name of it.
      std::string repository = conn.targets->config.access_mode == "repository"
                                   ? conn.targets->config.repository
                                   : state_.context.repository;
      // When neither the restriction nor the resolved context gives a name, the one the call asked
      // for is used.
      if (repository.empty()) repository = state_.target.requested_repository;
      // The name may stem from the call's arguments or from a context, so its form is checked
      // before it goes into a suggested call.
      if (!validMCPRepository(repository)) {
        human(
            "The repository was not resolved. Ask a person to confirm the intended target "
            "before continuing.");
        return;
      }
      arguments.Set("repository", Value::String(repository));
    }
    out_.push_back({"tool", name, std::move(arguments), std::move(message)});
  }

  const std::vector<mcpRecoveryAction>& list() const { return out_; }

 private:
  const mcpRecoveryState& state_;
  std::vector<mcpRecoveryAction> out_;
};

Value prArgument(int64_t id) {
  return Value::MakeObject({{"pull_request_id", Value::Int(id)}});
}

// Suggests reads that show whether a write took effect, so that it is not simply repeated. The
// order of the cases matters: task changes and PR creation come before the test for a PR ID, since
// a PR read does not answer for them, and the pipeline cases are reached only without a PR ID.
void uncertainSteps(const mcpRecoveryState& s, steps& out) {
  const mcpToolRow* row = findMCPTool(s.tool);
  // A tool without a row is handled like a general write.
  const mcpUncertainRecovery kind = row != nullptr ? row->uncertain : mcpUncertainRecovery::general;
  const int64_t pr = s.target.pull_request_id;
  if (kind == mcpUncertainRecovery::humanTask) {
    out.human(
        "No exact task-read tool is available. Ask a person to inspect this PR and any "
        "returned task IDs in Bitbucket before repeating the task change.");
  } else if (kind == mcpUncertainRecovery::createdPR) {
    // The new PR's ID is unknown, so only the list can show it.
    out.tool(mcpToolRole::pullRequests, Value(),
             "Look for the created PR. This is a bounded list; a missing item does not prove the "
             "write failed.");
  } else if (pr > 0) {
    // Comment writes get two steps: for PR 7, first its comments and then, as for the other kinds,
    // the PR itself.
    if (kind == mcpUncertainRecovery::comments) {
      out.tool(mcpToolRole::comments, prArgument(pr),
               "Inspect comments and completed IDs. This is a bounded list; a missing item does "
               "not prove the write failed.");
    }
    out.tool(mcpToolRole::pullRequest, prArgument(pr),
             "Read this PR's current state before repeating a write. For a partial review, check "
             "the first pending action; later actions were not attempted.");
  } else if (kind == mcpUncertainRecovery::startedRun) {
    // The started run may have no known ID, so this too looks through a list.
    out.tool(mcpToolRole::pipelines, Value(),
             "Look for the started run. This is a bounded list; a missing item does not prove the "
             "run was not started.");
  } else if (s.target.pipeline.empty()) {
    out.human(
        "Ask a person to inspect the known target in Bitbucket before repeating this "
        "uncertain action.");
  } else {
    out.tool(mcpToolRole::pipeline,
             Value::MakeObject({{"pipeline", Value::String(s.target.pipeline)}}),
             "Read the same run. A stop request is not a confirmed stopped run; do not start or "
             "stop it again blindly.");
  }
}

// Leaves out what is 0 or empty, the values that stand for unknown, so a reader never sees an ID
// of 0 as a target.
Value targetJSON(const mcpRecoveryTarget& t) {
  Value out = Value::MakeObject();
  if (!t.requested_repository.empty()) {
    out.Set("requested_repository", Value::String(t.requested_repository));
  }
  if (t.pull_request_id > 0) out.Set("pull_request_id", Value::Int(t.pull_request_id));
  if (!t.pipeline.empty()) out.Set("pipeline", Value::String(t.pipeline));
  if (t.comment_id > 0) out.Set("comment_id", Value::Int(t.comment_id));
  if (t.parent_comment_id > 0) out.Set("parent_comment_id", Value::Int(t.parent_comment_id));
  if (t.task_id > 0) out.Set("task_id", Value::Int(t.task_id));
  return out;
}

// The kind tells a reader which members to expect: tool and arguments are there only for "tool", a
// message in both cases.
Value actionJSON(const mcpRecoveryAction& a) {
  Value out = Value::MakeObject({{"kind", Value::String(a.kind)}});
  if (a.kind == "tool") {
    out.Set("tool", Value::String(a.tool));
    out.Set("arguments", a.arguments);
  }
  out.Set("message", Value::String(a.message));
  return out;
}

// The upstream body as the envelope shows it: a login failure's OAuth
// refresh diagnostic beside the current error, and a confirmed rejection of
// the credentials as the authentication outcome rather than the call's.
void wrapRecoveryUpstream(model::ErrorEnvelope& e, const mcpConnection& conn, bool login) {
  // The diagnostic is asked for at the time of the failure and wrapped around the current error,
  // which moves down to current_error.
  if (login && conn.oauthDiagnostic) {
    Value wrapped =
        Value::MakeObject({{"oauth_refresh_diagnostic", json::Encode(conn.oauthDiagnostic())}});
    if (e.upstream) wrapped.Set("current_error", *e.upstream);
    e.upstream = std::move(wrapped);
  }
  // An object keeps its members and gains authentication_outcome beside them, so a wrapped
  // diagnostic stays where it is. Any other value goes under current_error first: "denied" becomes
  // {"current_error":"denied"} plus the outcome.
  if (e.outcome == clierr::OutcomeConfirmedRejected) {
    Value wrapped = Value::MakeObject();
    if (e.upstream && e.upstream->IsObject()) {
      wrapped = *e.upstream;
    } else if (e.upstream) {
      wrapped.Set("current_error", *e.upstream);
    }
    wrapped.Set("authentication_outcome",
                Value::String(std::string(clierr::OutcomeConfirmedRejected)));
    e.upstream = std::move(wrapped);
    // Cleared so that the envelope no longer states a result for the call itself. enrich wraps
    // before it chooses steps, so failureSteps already sees the empty outcome.
    e.outcome.clear();
  }
}

// A failed login of a connection that keeps its own session: a rejected
// OAuth client goes to its operator, what saved recovery may mend to the
// connection tool, the rest to a person's repair.
void sessionLoginSteps(const model::ErrorEnvelope& e, const mcpConnection& conn,
                       const std::string& profile, steps& out) {
  // The body has been through wrapRecoveryUpstream by now, so the error may sit below
  // current_error.
  const std::string oauthError = upstreamOAuthError(e.upstream);
  // Tested before retryable: neither a retry nor a new sign-in can mend a rejected client
  // configuration.
  if (oauthError == "invalid_client") {
    out.human(
        "The OAuth application rejected its client configuration. Ask the OAuth "
        "service/application operator to repair it; browser sign-in does not fix this. "
        "Inspect safe diagnostics with " +
        recoveryCommand({"quinda", "auth", "doctor", "--profile", profile}) +
        ". After repair, call context_get and continue this task in the same connection.");
  } else if (e.retryable || e.code == "credential_cleanup_incomplete" ||
             e.code == "credential_recovery_required" || e.code == "connection_profile_busy") {
    // The text also carries the local command, for the case that the connection tool does not mend
    // the login.
    out.tool(mcpToolRole::connection, Value(),
             "Retry saved authentication recovery once. If it succeeds, continue the original "
             "read in this connection. Local recovery command: " +
                 recoveryCommand({"quinda", "auth", "doctor", "--refresh", "--profile", profile}) +
                 ". If recovery still fails, report its current error; do not loop or abandon "
                 "the task silently.");
  } else {
    out.human(loginRepairGuidance(conn, profile, e.code));
  }
}

// The steps for the failure: the first case that matches gives them.
void failureSteps(const mcpRecoveryState& s, const model::ErrorEnvelope& e, bool login,
                  const std::string& startupRepair, steps& out) {
  // The order ranks the causes: a connection that never started, then the login, then the target,
  // then the state of a write. Later cases rely on the earlier ones having been ruled out.
  const mcpConnection& conn = *s.connection;
  const std::string& profile = s.context.profile;
  // Holds only for mutating tools whose effect is in doubt or partly done. It keeps a login
  // failure out of the login cases: after a 401 with outcome_unknown on a write, the target must
  // be inspected before anything is repeated.
  const bool uncertain =
      findMutatingTool(s.tool) != nullptr &&
      (e.outcome == "outcome_unknown" || e.outcome == "partial" || e.outcome == "confirmed");
  if (!startupRepair.empty()) {
    out.human(startupRepair);
  } else if (login && !uncertain && conn.targets && conn.targets->currentSession) {
    // A connection that manages its own session can retry saved recovery through its tool; others
    // get the plain login guidance below.
    sessionLoginSteps(e, conn, profile, out);
  } else if (login && !uncertain) {
    // An empty repository UUID means that the repository was not resolved, so this 404 concerns
    // the repository itself. Once captureMCPRecovery has stored a resolved one, a 404 goes on to
    // the later cases.
    out.human(mcpLoginGuidance(profile, e.code, recoveryIdentity(conn)));
  } else if (e.http_status == 404 && s.context.repository_uuid.empty() &&
             !s.target.requested_repository.empty()) {
    out.human(
        "Bitbucket returned 404 for the requested repository. It may be absent or "
        "unavailable to this login. Ask a person to check the name and access; do not "
        "switch targets automatically.");
  } else if (e.code == "mcp_tool_policy_denied") {
    out.tool(mcpToolRole::connection, Value(),
             "Check this connection's available actions and login permissions. Do not widen "
             "permissions automatically.");
  } else if (e.code == "stale_review_snapshot" && s.target.pull_request_id > 0) {
    // Needs a known PR to read; without one the failure falls through to the cases below.
    out.tool(mcpToolRole::pullRequest, prArgument(s.target.pull_request_id),
             "Inspect this PR, then start a fresh context and review the changes before "
             "publishing findings. Do not silently replace the old snapshot.");
  } else if (e.outcome == "outcome_unknown" || e.outcome == "partial" || e.outcome == "confirmed") {
    // Reached also by tools outside the mutating list when the envelope itself reports one of
    // these outcomes.
    uncertainSteps(s, out);
  } else {
    out.human(
        "Check the reported inputs, target and access before trying again. Do not change "
        "accounts or permissions automatically.");
  }
}

// The envelope writer's members, then the call's own: its context, its
// target and its recovery steps.
Value recoveryRecord(const model::ErrorEnvelope& e, const mcpRecoveryState& s, const steps& out) {
  // The members are moved out of record, which is not used afterwards.
  Value record = model::ToJSON(e);
  Value::Object members;
  for (auto& [key, value] : record.Members()) {
    // The recovery list takes the place of actions, so that key is dropped.
    if (key != "actions") members.emplace_back(key, std::move(value));
  }
  model::Context shown = s.context;
  // Changes a copy: the state keeps the full profile name, which the repair commands need.
  shown.profile = security::SanitizeTerminal(boundedGuidanceText(shown.profile));
  members.emplace_back("context", model::ToJSON(shown));
  members.emplace_back("target", targetJSON(s.target));
  Value::Array recovery;
  for (const mcpRecoveryAction& a : out.list()) recovery.push_back(actionJSON(a));
  members.emplace_back("recovery", Value::MakeArray(std::move(recovery)));
  return Value::MakeObject(std::move(members));
}

}  // namespace

// Works on a copy in a fixed order: take the start-up line, clear the old advice, judge the login,
// wrap the upstream, choose the steps. The old lines must not be cleared before the start-up line
// is taken from them.
json::Value mcpRecoveryState::enrich(const model::ErrorEnvelope& envelope) const {
  model::ErrorEnvelope e = envelope;
  e.schema_version = std::string(kMCPErrorSchema);
  // A connection that could not start: its record's one repair line is the
  // only step, since no call can succeed before a person repairs it.
  const std::string startupRepair =
      connection->startup && connection->startup->Refused() && !e.reconciliation.empty()
          ? e.reconciliation.front()
          : "";
  e.reconciliation.clear();
  e.actions.clear();
  const bool login = isMCPLoginError(e);
  wrapRecoveryUpstream(e, *connection, login);
  steps out(*this);
  failureSteps(*this, e, login, startupRepair, out);
  // Repeats each step's message as a plain line, so reconciliation and recovery tell the same
  // story in the same order.
  for (const mcpRecoveryAction& a : out.list()) e.reconciliation.push_back(a.message);
  return recoveryRecord(e, *this, out);
}

// The context is not consulted; the answer depends on the calling thread and is null outside a
// tool call that recoveryMiddleware wraps.
std::shared_ptr<mcpRecoveryState> mcpRecoveryOf(const Context&) {
  return currentRecovery;
}

// Takes each argument as raw JSON and drops whatever does not have the expected form, so only
// checked values reach the error record. A pipeline may be a UUID or a build number such as "#12".
mcpRecoveryTarget recoveryTarget(const std::map<std::string, std::string>& args) {
  mcpRecoveryTarget t;
  if (auto repo = stringArgument(args, "repository"); repo && validMCPRepository(*repo)) {
    t.requested_repository = *repo;
  }
  t.pull_request_id = positiveArgument(args, "pull_request_id");
  t.comment_id = positiveArgument(args, "comment_id");
  t.parent_comment_id = positiveArgument(args, "parent_comment_id");
  t.task_id = positiveArgument(args, "task_id");
  if (auto p = stringArgument(args, "pipeline");
      p && (config::validUUID(*p) || buildReference(*p))) {
    t.pipeline = *p;
  }
  return t;
}

void captureMCPRecovery(const Context& ctx, const Session& session) {
  auto state = mcpRecoveryOf(ctx);
  // Nothing to record into, so code that runs outside a tool call may still call this.
  if (!state) return;
  // On a connection with targets, a session not yet bound to a requested repository would say
  // nothing about the target, so the context from startRecovery stays.
  if (state->connection->targets && session.requestRepository.empty()) return;
  // Replaces the whole context, including the profile and sources set at the start.
  state->context = session.Context;
}

// Lets a failure after this point name the run itself. It overrides a pipeline taken from the
// arguments, and text that is not a UUID changes nothing.
void captureMCPRun(const Context& ctx, std::string_view pipelineUUID) {
  auto state = mcpRecoveryOf(ctx);
  if (state && config::validUUID(pipelineUUID)) state->target.pipeline = std::string(pipelineUUID);
}

namespace {

// The state of one tool call before it runs: the connection's profile, or
// its whole context when it keeps no targets, and the call's target from its
// arguments, a repository connection's repository when they name none.
std::shared_ptr<mcpRecoveryState> startRecovery(const std::shared_ptr<mcpConnection>& conn,
                                                const std::string& tool, const Value& arguments) {
  auto state = std::make_shared<mcpRecoveryState>();
  // A plain pointer: the connection must outlive the state, which the middleware's own shared
  // pointer provides during the call.
  state->connection = conn.get();
  state->tool = tool;
  state->context.profile = conn->session.Context.profile;
  state->context.sources = {{"profile", kSourceMCPConnection}};
  // Without targets the session's context already names the repository, so it replaces the two
  // values set just above.
  if (!conn->targets) state->context = cloneMCPSession(conn->session).Context;
  std::map<std::string, std::string> raw;
  if (arguments.IsObject()) {
    // recoveryTarget reads raw JSON, so each value is written back to text: the string acme/app
    // arrives with its quotes.
    for (const auto& [key, value] : arguments.Members()) raw[key] = json::Write(value);
  }
  state->target = recoveryTarget(raw);
  // A restricted connection has just one possible target, so a call that names no valid repository
  // is still reported against it.
  if (conn->targets && conn->targets->config.access_mode == "repository" &&
      state->target.requested_repository.empty()) {
    state->target.requested_repository = conn->targets->config.repository;
  }
  return state;
}

// A failed result's structured content with its recovery: an error envelope
// enriched, or a partly published review's receipt given the reconciliation
// and its error details enriched. Nothing when it is neither.
std::optional<Value> recoveredContent(const mcpRecoveryState& state, const Value& content) {
  const model::ErrorEnvelope envelope = readEnvelope(content);
  // A plain error envelope needs nothing else; the rest deals with a review whose receipt sits
  // under data.
  if (envelope.schema_version == model::kErrorSchema) return state.enrich(envelope);
  const Value* data = content.IsObject() ? content.Find("data") : nullptr;
  const Value* receipt = data != nullptr && data->IsObject() ? data->Find("receipt") : nullptr;
  if (receipt == nullptr || !receipt->IsObject()) return std::nullopt;
  const Value* details = data->Find("error_details");
  // Without error details the null value leaves the outer envelope as it is, so its code and
  // message are used if it has any.
  model::ErrorEnvelope partial = readEnvelope(details ? *details : Value(), envelope);
  // A receipt with no error code from either source still needs a complete envelope, so a generic
  // one is made.
  if (partial.code.empty()) {
    partial = model::ErrorEnvelope{};
    partial.code = "partial_mutation";
    partial.message = "Review publication partly completed.";
  }
  // Set last, so that no outcome read above can override it; it leads failureSteps to the reads
  // that show what was published, unless an earlier case applies.
  partial.outcome = "partial";
  Value record = state.enrich(partial);
  Value rewritten = content;
  // Refers into rewritten, so it must not be used once rewritten is assigned anew below.
  Value& d = *rewritten.Find("data");
  const Value* lines = record.Find("reconciliation");
  d.Find("receipt")->Set("reconciliation", lines ? *lines : Value::MakeArray());
  // Creates the member even if the handler sent none, so the lookup that fills in the record finds
  // it.
  d.Set("error_details", Value::Null());
  // The envelope the handler built keeps its keys in byte order; the
  // record keeps its own member order.
  rewritten = sortedKeys(std::move(rewritten));
  *rewritten.Find("data")->Find("error_details") = std::move(record);
  return rewritten;
}

}  // namespace

// The handlers share ownership of the connection, which keeps the state's plain pointer valid for
// as long as a call runs.
mcp::Middleware recoveryMiddleware(const std::shared_ptr<mcpConnection>& conn) {
  return [conn](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [conn, next](const Context& ctx, const std::string& method,
                        const mcp::Request& request) -> Result<mcp::MethodResult> {
      // Only a tool call has a target and steps to offer; other methods, and requests without
      // readable parameters, pass through untouched.
      auto params = method == "tools/call" ? mcp::RawCallToolParams(request) : std::nullopt;
      if (!params) return next(ctx, method, request);
      auto state = startRecovery(conn, params->name, params->arguments);
      // The inner function limits the scope to the call: the thread's earlier state is back before
      // the result is rewritten, and what the call captured is read from the local state.
      auto r = [&] {
        recoveryScope scope(state);
        return next(ctx, method, request);
      }();
      // Protocol failures and successful results are returned as they are; only a tool result
      // marked as an error is rewritten.
      if (!r || !r->tool || !r->tool->isError) return r;
      // Missing structured content becomes null, which recoveredContent answers with nothing, so a
      // plain text failure keeps its text.
      const Value content =
          r->tool->structuredContent ? *r->tool->structuredContent : Value::Null();
      std::optional<Value> rewritten = recoveredContent(*state, content);
      if (!rewritten) return r;
      // Written before the value is moved into the result on the next line.
      std::string text = json::Write(*rewritten);
      r->tool->structuredContent = std::move(*rewritten);
      // Replaces the handler's content blocks with a single one, so that clients reading the text
      // and clients reading the structured content get the same record.
      r->tool->content = Value::MakeArray({mcp::TextContent(std::move(text))});
      return r;
    };
  };
}

}  // namespace quinda::app
