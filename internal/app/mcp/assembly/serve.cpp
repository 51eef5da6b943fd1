// `mcp serve` and its start-up.
#include "internal/app/mcp/assembly/serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/app/mcp/assembly/server.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/server/login_guidance.hpp"
#include "internal/clierr/error.hpp"
#include "internal/security/quote.hpp"
#include "internal/sys/heap.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::app {

namespace {

// Reads the App's input and never closes it; ended, when given, runs once
// the input has ended or failed.
class nopReader final : public mcp::Reader {
 public:
  nopReader(std::shared_ptr<InputStream> in, std::function<void()> ended)
      : in_(std::move(in)), ended_(std::move(ended)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = in_->Read(buf, n);
    if ((!r || *r == 0) && ended_) std::exchange(ended_, nullptr)();
    return r;
  }
  std::optional<int> Descriptor() const override { return in_->Descriptor(); }

 private:
  std::shared_ptr<InputStream> in_;
  std::function<void()> ended_;
};

// Whether the reading end of the pipe or socket behind out has been closed:
// the agent has gone, which ends the session as the end of its input does.
bool outputClosed(const std::shared_ptr<output::Sink>& out) {
  std::optional<int> fd = out ? out->Descriptor() : std::nullopt;
  if (!fd) return false;
  pollfd p{*fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// A connection file that cannot be read, named with what the operating
// system said of it.
Error configFileError(const std::string& path, const char* step, int err) {
  if (err == ENOENT) {
    return clierr::NewError("connection_file_not_found",
                            "The connection file " + security::Quote(path) +
                                " was not found. Check its name, the --config path or "
                                "QUINDA_MCP_CONFIG.",
                            5);
  }
  return clierr::ToError(
      clierr::Wrap("connection_file_invalid",
                   "The connection file " + security::Quote(path) + " cannot be read (" +
                       std::strerror(err) + "). Check its path and file permissions.",
                   2, Error::Msg(std::string(step) + " " + path + ": " + std::strerror(err))));
}

// The file up to one byte over the cap, or the operating system's failure as
// it reported it (a folder, a missing file, no permission). Opened without
// blocking, so a named pipe with no writer ends the read at once instead of
// hanging the agent's start-up; a regular file is then read plainly.
Result<std::string> readConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(configFileError(path, "open", errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::string body;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(configFileError(path, "read", e));
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
    if (body.size() > kMaxMCPConfigFileBytes) break;  // enough to refuse it
  }
  ::close(fd);
  return body;
}

}  // namespace

mcpDependencies productionMCPDependencies(App& app) {
  mcpDependencies d;
  d.sessions = [&app](const Context& ctx, const contextx::Options& selection,
                      bool repositoryRequired, bool write,
                      const sessionOptions& options) -> Result<Session> {
    sessionAuthDependencies deps = storedSessionAuthDependencies();
    deps.load = [&app] { return app.loadRuntime(); };
    // An agent connection prints nothing on standard error.
    return sessionForSelectionWith(ctx, selection, repositoryRequired, write, options, deps);
  };
  return d;
}

Status serveMCPStdio(App& app, const Context& ctx, mcp::Server& server,
                     std::function<void()> inputEnded) {
  // An agent connection prints nothing on standard error: a call that waits
  // for the saved state ends at its deadline or cancellation with its record.
  sys::SetLockWaitNotice({});
  // Call after call reads and drops answers of up to 32 MiB: the memory one
  // call freed is kept for the next.
  sys::KeepFreedMemory();
  nopReader in(app.In, std::move(inputEnded));
  nopWriteCloser out(app.Out);
  Status served = server.Run(ctx, in, out);
  // A host stops its agent server with a signal: that is how serving ends,
  // not a failure to tell anyone about.
  if (!served && ctx.Done() && served.error().Is(Canceled())) {
    return Fail(unreportedFailure(served.error()));
  }
  // A host that closed its end of the output has left, as one that closes
  // the input does: the answers nobody could read are no failure.
  if (!served && outputClosed(app.Out)) return {};
  return served;
}

Status validateMCPPolicy(const App& app, const Session& session, const mcpConfig& cfg) {
  if (!cfg.enabled_tools) return {};
  for (const auto& name : *cfg.enabled_tools) {
    const std::string_view cls = mcpToolGrant(name);
    if (Status s = app.authorize(session.Profile, cls); !s) {
      return clierr::Fail(clierr::Wrap("mcp_tool_policy_denied",
                                       "profile policy does not authorize enabled MCP tool " + name,
                                       4, s.error()));
    }
  }
  return {};
}

namespace {

// The version 1 record the flags of mcp serve make, for the profile and
// repository the run selected.
Result<mcpConfig> flagsConnectionRecord(const App& app, const mcpServeFlags& flags) {
  auto legacy = legacyMCPRecord(flags.enableTools, flags.mergeGrants, flags.pipelineGrants,
                                flags.secretGrants);
  if (!legacy) return Fail(legacy.error());
  mcpConfig cfg = std::move(*legacy);
  cfg.profile = app.Profile;
  cfg.repository = app.Repo;
  cfg.repository_uuid = flags.expectedRepoUUID;
  return cfg;
}

// The connection file at path, read within its cap and decoded.
Result<savedConnection> loadConnectionFile(const std::string& path) {
  auto body = readConfigFile(path);
  if (!body) return Fail(body.error());
  if (body->size() > kMaxMCPConfigFileBytes) {
    return clierr::Fail(clierr::New("mcp_config_too_large", "MCP config exceeds 1 MiB", 2));
  }
  return decodeSavedConnection(path, std::nullopt, std::move(*body));
}

// A version 2 connection: each call opens the saved login, so there is no
// start-up check to wait for.
Status serveRecoveringConnection(App& app, const Context& ctx, const sessionOpener& sessions,
                                 const mcpConfigV2& record) {
  if (Status s = validateMCPConfigV2(record); !s) return s;
  auto server = buildRecoveringMCPServerV2(app, sessions, record);
  if (!server) return Fail(server.error());
  return serveMCPStdio(app, ctx, **server);
}

// A version 1 connection whose record passed its checks: the host's
// handshake is answered while the start-up check runs behind it. A host
// gives a connect a few seconds, the check may take its whole budget. The
// connection's tool calls wait for the check.
Status serveBehindStartupCheck(App& app, const Context& ctx, const sessionOpener& sessions,
                               const mcpConfig& cfg, mcpRecordOrigin origin) {
  // The check prints nothing on standard error either.
  sys::SetLockWaitNotice({});
  mcpCheckedServer served = buildMCPServerBehindCheck(app, cfg, origin);
  Context startup = ctx.WithTimeout(kMCPStartupBudget);
  auto check = [&app, &cfg, &sessions, startup, ended = served.check, origin] {
    runMCPStartupCheck(app, startup, sessions, cfg, *ended, origin);
  };
  std::thread checker;
  try {
    checker = std::thread(check);
  } catch (const std::system_error&) {
    check();  // no thread: the check runs before serving, as it must end
  }
  // An agent that leaves during the check needs none of it.
  Status result = serveMCPStdio(app, ctx, *served.server, [startup] { startup.Cancel(); });
  startup.Cancel();
  if (checker.joinable()) checker.join();
  return result;
}

}  // namespace

Status runMCPServe(App& app, const Context& ctx, const sessionOpener& sessions,
                   const mcpServeFlags& flags) {
  // Each call's change is reported to the agent in that call's answer.
  app.reportChangesPerCall();
  // The handshake and pings are answered before any call opens the login.
  rememberEnvironmentSecrets(
      [&app](std::string_view name) { return app.getenv(std::string(name)); });
  auto legacy = flagsConnectionRecord(app, flags);
  if (!legacy) return Fail(legacy.error());
  mcpConfig cfg = std::move(*legacy);

  std::string path = flags.config;
  if (path.empty()) path = app.getenv("QUINDA_MCP_CONFIG").value_or("");
  const bool withFile = !path.empty();
  if (withFile) {
    auto saved = loadConnectionFile(path);
    if (!saved) return Fail(saved.error());
    if (saved->v2) return serveRecoveringConnection(app, ctx, sessions, *saved->v2);
    cfg = std::move(*saved->v1);
  }
  if (Status s = validateMCPConfig(cfg); !s) return s;
  return serveBehindStartupCheck(app, ctx, sessions, cfg,
                                 withFile ? mcpRecordOrigin::file : mcpRecordOrigin::flags);
}

void runMCPStartupCheck(App& app, const Context& startup, const sessionOpener& sessions,
                        const mcpConfig& cfg, mcpStartupCheck& check, mcpRecordOrigin origin) {
  // The login guidance names the login's method as saved now; a
  // configuration that cannot be read leaves it unknown.
  auto refuse = [&](const Error& err) {
    config::AccountIdentity identity;
    if (auto rc = app.loadRuntime()) identity = mcpSavedRecoveryIdentity(*rc, cfg.profile);
    check.Refuse(
        mcpStartupRefusal(mcpStartupRecovery(err, cfg.profile, identity), cfg.profile, origin),
        identity);
  };
  sessionOptions options;
  options.refreshOAuth = true;
  options.recoverTransitions = true;
  auto session =
      sessions(startup, contextx::Options{cfg.profile, cfg.repository, ""}, true, true, options);
  // Cancelled, not run out of time: the agent left or the process ends.
  if (Error done = startup.Err(); done && done.Is(Canceled())) return check.Abandon(done);
  if (!session) return refuse(session.error());
  if (session->Context.repository_uuid != cfg.repository_uuid) {
    return refuse(clierr::ToError(clierr::New(
        "repository_uuid_mismatch", "MCP frozen repository UUID does not match Bitbucket", 6)));
  }
  if (Status s = validateMCPPolicy(app, *session, cfg); !s) return refuse(s.error());
  check.Pass(std::move(*session));
}

std::unique_ptr<cli::Command> mcpServeCommand(App& app, sessionOpener sessions) {
  auto cmd = std::make_unique<cli::Command>("serve");
  cmd->SetShort("Start the agent connection using a saved configuration.")
      .SetLong(
          "Start the agent connection using a saved configuration.\n\nCreate the configuration "
          "with quinda mcp setup. This command uses standard input\nand output for the agent "
          "protocol; it is normally started by your AI application.")
      .SetExample("  quinda mcp serve --config quinda.mcp.json")
      .SetAnnotation(kOutputKind, "protocol");
  cmd->SetArgs(cli::NoArgs());
  auto flags = std::make_shared<mcpServeFlags>();
  cli::FlagSet& fs = cmd->Flags();
  fs.String("config", '\0', "", "saved quinda.mcp-config.v1 or v2 connection file", &flags->config);
  fs.String("expected-repo-uuid", '\0', "", "required immutable repository UUID without --config",
            &flags->expectedRepoUUID);
  fs.StringArray("enable-tool", '\0', {}, "enable one mutating tool; repeatable",
                 &flags->enableTools);
  fs.StringArray("merge-grant", '\0', {}, "exact PR:SOURCE_SHA:DESTINATION_SHA grant; repeatable",
                 &flags->mergeGrants);
  fs.StringArray("pipeline-run-grant", '\0', {}, "exact TYPE:REF[:SELECTOR] grant; repeatable",
                 &flags->pipelineGrants);
  fs.StringArray("secret-grant", '\0', {}, "exact NAME:SOURCE:REFERENCE grant; repeatable",
                 &flags->secretGrants);
  cmd->SetRun([&app, sessions = std::move(sessions), flags](cli::Command& c,
                                                            const std::vector<std::string>&) {
    return runMCPServe(app, c.Ctx(), sessions, *flags);
  });
  return cmd;
}

}  // namespace quinda::app
