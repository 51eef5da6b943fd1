/*
 * Turns a run target, plain variables and secret references into a preview, a dry-run object or
 * the POST that creates the run. The target is built once as JSON, and the preview, the dry run
 * and startPipeline all take that value. Secured variables have two stages: as references they
 * feed the preview and dry run, and resolveSecuredVariables turns them into the runVariable
 * entries that startPipeline takes. Nothing is kept between calls, so the caller passes each
 * result along.
 */
#include "internal/app/pipeline/start.hpp"

#include "internal/app/api/body.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/auth/secret_refs.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

json::Value jsonString(std::string s) {
  return json::Value::String(std::move(s));
}

json::Value object(json::Value::Object members) {
  return json::Value::MakeObject(std::move(members));
}

json::Value variableJSON(const runVariable& v) {
  return object({{"key", jsonString(v.key)},
                 {"value", jsonString(v.value)},
                 {"secured", json::Value::Bool(v.secured)}});
}

// Used once Bitbucket has answered with success: the run may exist although it cannot be reported,
// so the outcome is marked partial and not as a plain failure.
Error partialRun(const char* message) {
  auto rec = clierr::New("partial_mutation", message, 11);
  rec->Outcome = clierr::OutcomePartial;
  return clierr::ToError(rec);
}

}  // namespace

json::Value pipelineRunTarget(const runTargetSpec& spec) {
  json::Value target = object({});
  // The first kind set wins, in the order branch, tag, commit, pull request; branch main with tag
  // v1 gives ref_type branch and ref_name main. With none set the target has no type.
  if (!spec.branch.empty() || !spec.tag.empty()) {
    const bool branch = !spec.branch.empty();
    target.Set("type", jsonString("pipeline_ref_target"));
    target.Set("ref_type", jsonString(branch ? "branch" : "tag"));
    target.Set("ref_name", jsonString(branch ? spec.branch : spec.tag));
  } else if (!spec.commit.empty()) {
    target.Set("type", jsonString("pipeline_commit_target"));
    target.Set("commit",
               object({{"type", jsonString("commit")}, {"hash", jsonString(spec.commit)}}));
  } else if (spec.pullRequest) {
    const prx::PullRequest& pr = *spec.pullRequest;
    target.Set("type", jsonString("pipeline_pullrequest_target"));
    target.Set("source", jsonString(pr.source.branch.name));
    target.Set("destination", jsonString(pr.destination.branch.name));
    target.Set("destination_commit", object({{"hash", jsonString(pr.destination.commit.hash)}}));
    target.Set("commit", object({{"hash", jsonString(pr.source.commit.hash)}}));
    target.Set("pullrequest", object({{"id", json::Value::Int(pr.id)}}));
    target.Set("selector",
               object({{"type", jsonString("pull-requests")}, {"pattern", jsonString("**")}}));
  }
  // Comes after the choice of kind because a custom name applies to each of them, also to a pull
  // request, whose own selector was set just before.
  if (!spec.custom.empty()) {
    target.Set("selector",
               object({{"type", jsonString("custom")}, {"pattern", jsonString(spec.custom)}}));
  }
  // The members were not set in key order, so they are sorted here: branch main with custom deploy
  // ends as ref_name, ref_type, selector, type.
  return prx::SortedKeys(std::move(target));
}

Result<std::vector<runVariable>> plainRunVariables(const std::vector<std::string>& pairs) {
  auto values = pairsToValues(pairs);
  if (!values) return Fail(values.error());
  std::vector<runVariable> out;
  // A repeated name gives one entry per value, next to each other: A=1, B=, A=2 comes out as A=1,
  // A=2, B=.
  for (const auto& [name, list] : *values) {
    for (const std::string& value : list) out.push_back({name, value, false});
  }
  return out;
}

Result<std::vector<pipelinex::SecretReference>> parseSecretRefs(
    const std::vector<std::string>& texts, std::string_view source) {
  std::vector<pipelinex::SecretReference> out;
  for (const std::string& t : texts) {
    const std::size_t eq = t.find('=');
    // Rejects a missing sign, name or reference in turn. TOKEN= has eq 5 and size 6, so eq + 1
    // equals the size; A=b=c has eq 1 and gives name A with reference b=c.
    if (eq == std::string::npos || eq == 0 || eq + 1 == t.size()) {
      return clierr::Fail(clierr::Field("secured-variable", "expected NAME=REFERENCE"));
    }
    out.push_back({t.substr(0, eq), std::string(source), t.substr(eq + 1)});
  }
  return out;
}

std::string pipelineRunPreview(const model::Context& context, const json::Value& target,
                               const std::vector<runVariable>& plain,
                               const std::vector<pipelinex::SecretReference>& refs, bool yaml) {
  std::string out = "Start a Pipeline\n";
  // Labels go through authoringLabel so that a line break in a name cannot add a line to the
  // preview.
  out += "Login: " + authoringLabel(context.profile) + "\n";
  out += "Repository: " + authoringLabel(context.repository) + "\n";
  out += "Repository ID: " + authoringLabel(context.repository_uuid) + "\n";
  out += "Target: " + authoringLabel(pipelineTarget(target)) + "\n";
  out += std::string("YAML on demand: ") + (yaml ? "true" : "false") + "\n";
  for (const runVariable& v : plain) {
    out += "Variable: " + authoringLabel(v.key) + " (plain, value hidden)\n";
  }
  for (const pipelinex::SecretReference& r : refs) {
    out += "Variable: " + authoringLabel(r.Name) + " (secured, resolved only after confirmation)\n";
  }
  return out;
}

json::Value pipelineDryRunData(const json::Value& target, const std::vector<runVariable>& plain,
                               const std::vector<pipelinex::SecretReference>& refs, bool yaml) {
  json::Value variables = json::Value::MakeArray();
  for (const runVariable& v : plain) variables.Push(variableJSON(v));
  for (const pipelinex::SecretReference& r : refs) {
    // Has the key, value and secured members of a plain variable, plus where the secret is to be
    // read from; the value is fixed text because no reference has been resolved yet.
    variables.Push(object({{"key", jsonString(r.Name)},
                           {"reference", jsonString(r.Reference)},
                           {"secured", json::Value::Bool(true)},
                           {"source", jsonString(r.Source)},
                           {"value", jsonString("[resolved only at execution]")}}));
  }
  return object({{"dry_run", json::Value::Bool(true)},
                 {"target", target},
                 {"variables", std::move(variables)},
                 {"yaml_on_demand", json::Value::Bool(yaml)}});
}

Result<std::string> readPipelineYAML(const std::string& path) {
  // Succeeds without touching a file, so a caller must go by the path, not by an empty result, to
  // know whether a YAML run was asked for.
  if (path.empty()) return std::string();
  bool over = false;
  userFileFailure failed = userFileFailure::none;
  auto bytes = readUserFileWith(path, kMaxUserInputBytes, &over, &failed);
  // Bytes can come back with over set, so both are checked; that case keeps the size message,
  // since the two more exact ones need a failed read.
  if (bytes && !over) return std::move(*bytes);
  const char* detail = "could not read YAML within the 32 MiB limit";
  if (!bytes && failed == userFileFailure::open) detail = "could not open the YAML file";
  if (!bytes && failed == userFileFailure::notRegular) detail = "use a regular YAML file";
  auto rec = clierr::Field("yaml", detail);
  if (!bytes) rec->SetCause(bytes.error());
  return clierr::Fail(rec);
}

Result<std::vector<runVariable>> resolveSecuredVariables(
    auth::Vault& vault, const auth::EnvironmentLookup& env,
    const std::vector<pipelinex::SecretReference>& refs) {
  std::vector<runVariable> out;
  for (const pipelinex::SecretReference& r : refs) {
    auto value = auth::ResolveSecretReferenceWithVault(vault, r.Source, r.Reference, env);
    // Values resolved so far are dropped with out, so the caller gets either all variables or
    // none.
    if (!value) return Fail(value.error());
    out.push_back({r.Name, std::move(*value), true});
  }
  return out;
}

bitbucket::QueryValues pipelineYAMLQuery(const json::Value& target,
                                         const std::vector<runVariable>& variables) {
  bitbucket::QueryValues query = flattenPipelineTarget(target);
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const std::string at = "variables[" + std::to_string(i) + "].";
    query[at + "key"] = {variables[i].key};
    query[at + "value"] = {variables[i].value};
    query[at + "secured"] = {"false"};
  }
  return query;
}

Result<pipelinex::Pipeline> startPipeline(const Context& ctx, const Session& session,
                                          const json::Value& target,
                                          const std::vector<runVariable>& variables,
                                          const std::optional<std::string>& yaml) {
  // No request has been made yet, so this error is returned as it is, without pipelineRecovery.
  auto path = pipelineBase(session, "");
  if (!path) return Fail(path.error());
  pipelinex::Pipeline run;
  // The optional decides the route, not its content: an empty but present string still goes out as
  // a YAML run.
  if (!yaml) {
    json::Value body = object({{"target", target}});
    if (!variables.empty()) {
      json::Value list = json::Value::MakeArray();
      for (const runVariable& v : variables) list.Push(variableJSON(v));
      body.Set("variables", std::move(list));
    }
    auto resp =
        session.Client->JSON(ctx, "POST", *path, {}, /*mutation=*/true, body,
                             [&run](const json::Value& v) { return decodePipeline(v, run); });
    if (!resp) return Fail(pipelineRecovery(session, "", resp.error(), false));
  } else {
    bitbucket::Request req;
    req.Method = "POST";
    req.Path = *path;
    req.Query = pipelineYAMLQuery(target, variables);
    req.Header.Set("Content-Type", "application/yaml");
    req.Body = *yaml;
    req.Mutation = true;
    auto resp = session.Client->Do(ctx, req);
    if (!resp) return Fail(pipelineRecovery(session, "", resp.error(), false));
    // Do hands back the raw body, so decoding happens here, after acceptance; a failure now is a
    // partial outcome, as a second POST could start a second run.
    auto v = json::Parse(resp->Body, bitbucket::AnswerParseOptions());
    if (!v || !decodePipeline(*v, run)) {
      return Fail(pipelineRecovery(
          session, "",
          partialRun(
              "Bitbucket accepted the Pipeline request but its response could not be decoded"),
          false));
    }
  }
  // Both routes meet here: an answer may decode and still lack the ID needed to find the run
  // again.
  if (run.uuid.empty()) {
    return Fail(pipelineRecovery(session, "",
                                 partialRun("Bitbucket accepted the request without a usable run "
                                            "ID. Check the run list before trying again."),
                                 false));
  }
  return run;
}

}  // namespace quinda::app
