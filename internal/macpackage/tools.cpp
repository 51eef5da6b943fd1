#include "internal/macpackage/tools.hpp"

#include "internal/macpackage/errors.hpp"
#include "internal/sys/process.hpp"

namespace quinda::macpackage {

const std::vector<std::string>& ToolEnvironment() {
  static const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C",
                                               "LC_ALL=C"};
  return env;
}

Result<std::string> RunApple(const Context& ctx, const std::string& tool,
                             const std::vector<std::string>& args, const RunLimits& limits) {
  Context bounded = ctx.WithTimeout(limits.timeout);
  sys::RunOptions opts;
  opts.exec.path = tool;
  opts.exec.argv.push_back(tool);
  opts.exec.argv.insert(opts.exec.argv.end(), args.begin(), args.end());
  opts.exec.env = ToolEnvironment();
  opts.exec.new_session = true;  // the time limit stops everything the tool started
  opts.stdin_bytes.reset();
  // What the tools print is read as one text, in the order they print it.
  opts.merge_output = true;
  // One byte over the cap is enough to know the output is over.
  opts.stdout_cap = limits.output_cap + 1;
  opts.kill_grace = std::chrono::milliseconds(1000);
  auto r = sys::Run(bounded, opts);
  if (!r || !r->status.Success() || r->out_truncated || r->out.size() > limits.output_cap) {
    return Fail(ErrPackage());
  }
  return std::move(r->out);
}

}  // namespace quinda::macpackage
