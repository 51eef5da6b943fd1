/*
 * Builds the tree of api subcommands and takes each one from parsed arguments to a written result.
 * Listing and describing answer from the catalogue and the policy table alone, while the two
 * sending commands reduce their arguments to a checked path, a query and an operation record and
 * pass these to runAPIWithWarnings. The steps before that call run in a fixed order, so a bad
 * selector, parameter or path ends the command before the engine starts. Run callbacks hold the
 * App by reference, so it must outlive the tree, and they share ownership of the flag records that
 * parsing fills.
 */
#include "internal/app/api/commands.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "internal/app/api/operation.hpp"
#include "internal/app/app.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/policy/risk.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {
namespace {

// Compares whole tags without regard to case: "pullrequests" finds the tag "Pullrequests", but
// "pull" finds nothing.
bool hasTag(const spec::Operation& op, const std::string& tag) {
  std::string wanted = ascii::Lower(tag);
  return std::any_of(op.tags.begin(), op.tags.end(),
                     [&](const std::string& t) { return ascii::Lower(t) == wanted; });
}

// The HTTP methods of the catalogue's operations, in the usual order, for
// the completion of api request's first argument.
std::span<const std::string_view> catalogueMethods() {
  // Built once, on first use. The returned span points into this vector, so it needs static
  // storage; a plain local would leave the caller with a dangling span.
  static const std::vector<std::string_view> methods = [] {
    static constexpr std::string_view kOrder[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
    std::vector<std::string_view> out;
    for (std::string_view m : kOrder) {
      // A method that no operation uses is left out, so completion offers only words that can
      // match something in the catalogue.
      if (std::any_of(spec::All().begin(), spec::All().end(),
                      [m](const spec::Operation& op) { return op.method == m; })) {
        out.push_back(m);
      }
    }
    return out;
  }();
  return methods;
}

// The catalogue's operation identities ("METHOD /path/{parameter}"), for the
// completion of the one argument of api call and api describe.
std::span<const std::string_view> catalogueIdentities() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    // Each view points into the id of the catalogue's own operation. The loop must therefore bind
    // by reference, since views into a per-iteration copy would dangle.
    for (const spec::Operation& op : spec::All()) out.push_back(op.id);
    return out;
  }();
  return ids;
}

// The path is checked before anything is sent: even the read that pins a
// session to its repository must not go out for a path the request itself
// could never take.
Status checkRequestPath(const std::string& path, bool allowV1) {
  // The guard's message is wrapped as an error of the field "path", so the user sees the code
  // invalid_path and exit status 2.
  if (auto checked = security::ValidateAPIPath(path, allowV1); !checked) {
    return clierr::Fail(clierr::Field("path", checked.error().Message()));
  }
  return {};
}

// An empty string means that the filter was not given. One record is shared by the flags that fill
// it and the callback that reads it.
struct listFilters {
  std::string method, tag, search;
};

// Keys in name order: the list item is a map.
json::Value operationListItem(const spec::Operation& op) {
  // An operation may have no policy entry. Its risk is then the empty string, which keeps the same
  // six keys in every item.
  auto risk = policy::Lookup(op.id);
  return json::Value::MakeObject({
      {"id", json::Value::String(op.id)},
      {"operation_id", json::Value::String(op.operation_id)},
      {"risk", json::Value::String(risk ? risk->risk_class : "")},
      {"summary", json::Value::String(op.summary)},
      {"tags", model::StringList(op.tags)},
      {"unsupported_auth_context", json::Value::Bool(op.unsupported_auth_context)},
  });
}

// An operation must pass every filter that was given. Nothing matching is still a success, with an
// empty array as data.
Status runList(App& app, const listFilters& f) {
  json::Value items = json::Value::MakeArray();
  // Upper-casing lets "get" match GET. The comparison covers the whole method, so "GE" matches no
  // operation.
  std::string method = ascii::Upper(f.method);
  std::string search = ascii::Lower(f.search);
  for (const spec::Operation& op : spec::All()) {
    if (!f.method.empty() && op.method != method) continue;
    if (!f.tag.empty() && !hasTag(op, f.tag)) continue;
    // Identity and summary are joined by a space and lower-cased, then searched for a plain
    // substring, so "PULL_REQUEST_ID}/MERGE" finds the merge operation by its path.
    if (!f.search.empty() &&
        ascii::Lower(op.id + " " + op.summary).find(search) == std::string::npos) {
      continue;
    }
    items.Push(operationListItem(op));
  }
  model::Page page;
  // The count has to be read here, because the next statement moves the items away.
  page.items = static_cast<int64_t>(items.Items().size());
  return app.writer().Result("api.list", model::Context{}, std::move(items), page, {});
}

Status runDescribe(App& app, const std::string& selector) {
  auto op = spec::Find(selector);
  if (!op) return clierr::Fail(clierr::Field("operation", op.error().Message()));
  auto risk = policy::Lookup(op->id);
  // Without a policy entry a default Risk is encoded, so a reader of the output can rely on the
  // "risk" key. The selector was already resolved by spec::Find, and the lookup uses the id found
  // there rather than the text typed.
  json::Value data = json::Value::MakeObject({
      {"operation", json::Encode(*op)},
      {"risk", json::Encode(risk ? *risk : policy::Risk{})},
  });
  return app.writer().Result("api.describe", model::Context{}, std::move(data), std::nullopt, {});
}

// Resolves the selector, binds the parameters and checks the path, in that order. The operation is
// known to be in the catalogue, so the engine gets catalogued as true and an empty list of
// warnings.
Status runCall(App& app, const apiDependencies& deps, cli::Command& cmd,
               const std::string& selector, const apiFlags& flags) {
  auto op = spec::Find(selector);
  if (!op) return clierr::Fail(clierr::Field("operation", op.error().Message()));
  auto bound = bindOperation(*op, flags.params, flags.query);
  if (!bound) return Fail(bound.error());
  // The check has to follow the binding, because only then do the parameter values stand in the
  // path that will be sent.
  if (Status s = checkRequestPath(bound->path, flags.allowV1); !s) return s;
  return runAPIWithWarnings(app, deps, cmd, bound->path, std::move(bound->query), flags, true, *op,
                            {});
}

// Tries to recognise a literal path in the catalogue. A match gives the engine the full operation
// record; otherwise the validation mode decides between an error, a warning and silence, and the
// record is made from the request itself.
Status runRequest(App& app, const apiDependencies& deps, cli::Command& cmd,
                  const std::string& method_arg, const std::string& path, const apiFlags& flags) {
  std::string method = ascii::Upper(method_arg);
  // Comes before the match, so a path such as /3.0/user fails as invalid_path instead of merely
  // being reported as unknown to the snapshot.
  if (Status s = checkRequestPath(path, flags.allowV1); !s) return s;
  std::vector<std::string> warnings;
  spec::Operation op;
  bool catalogued = false;
  if (auto matched = spec::Match(method, path)) {
    op = std::move(*matched);
    catalogued = true;
  } else {
    constexpr const char* kUnmatched = "request does not match the pinned OpenAPI snapshot";
    if (flags.validation == "strict") {
      return clierr::Fail(clierr::New("operation_not_in_snapshot", kUnmatched, 2));
    }
    if (flags.validation == "warn") warnings.push_back(kUnmatched);
    // With the method GET and the path /2.0/brand-new the id becomes "GET /2.0/brand-new". Since
    // catalogued stays false, the engine can still tell this record from a real entry.
    op.id = method + " " + path;
    op.method = method;
    op.path = path;
  }
  // Parsed after the match, so in strict mode an unmatched path is reported before a malformed
  // query pair.
  auto query = pairsToValues(flags.query);
  if (!query) return Fail(query.error());
  return runAPIWithWarnings(app, deps, cmd, path, std::move(*query), flags, catalogued, op,
                            std::move(warnings));
}

// Builds one sending command; its flag record lives as long as the command.
std::unique_ptr<cli::Command> sendingCommand(App& app, std::shared_ptr<const apiDependencies> deps,
                                             bool call) {
  auto cmd = std::make_unique<cli::Command>(call ? "call" : "request");
  auto flags = std::make_shared<apiFlags>();
  if (call) {
    cmd->SetPattern("'METHOD /path/{parameter}'")
        .SetShort("Call a listed API operation with named parameters.")
        .SetExample(
            "  quinda api call 'GET /repositories/{workspace}/{repo_slug}/pullrequests' --param "
            "workspace=workspace --param repo_slug=repository");
    // An identity contains a space, so it must arrive quoted as one shell word; unquoted it would
    // count as two arguments and be refused.
    cmd->SetArgs(cli::ExactArgs(1)).SetCompletion(firstArgumentCompletion(catalogueIdentities));
  } else {
    cmd->SetPattern("METHOD /2.0/path")
        .SetShort("Send a request directly to the Bitbucket API.")
        .SetExample("  quinda api request GET /2.0/repositories/workspace/repository");
    cmd->SetArgs(cli::ExactArgs(2)).SetCompletion(firstArgumentCompletion(catalogueMethods));
  }
  bindAPIFlags(*cmd, *flags, call);
  // The root's output check asks the same question; asking it here as well
  // keeps the refusal in force before any session is opened, whatever the
  // root hook delegates.
  cmd->SetPreRun([&app](cli::Command& c, const std::vector<std::string>&) {
    return validateAPIRawOutput(c, app.OutputMode);
  });
  // The argument count was fixed above, one for call and two for request, which is what makes
  // these indexes valid. Capturing flags by value keeps the record alive for the pointers that the
  // flag set holds.
  cmd->SetRun([&app, deps, flags, call](cli::Command& c, const std::vector<std::string>& args) {
    if (call) return runCall(app, *deps, c, args[0], *flags);
    return runRequest(app, *deps, c, args[0], args[1], *flags);
  });
  return cmd;
}

}  // namespace

// Registers pointers into f, so f must stay alive and in place until the command has run. The
// defaults given here repeat the initialisers of apiFlags, and a change to one needs the same
// change to the other.
void bindAPIFlags(cli::Command& cmd, apiFlags& f, bool pathParams) {
  cmd.SetAnnotation(kOutputKind, "api");
  cli::FlagSet& fs = cmd.Flags();
  if (pathParams) {
    fs.StringArray("param", '\0', {}, "path parameter or repeated query key as name=value",
                   &f.params);
  }
  fs.StringArray("query", 'q', {}, "query value as name=value; repeatable", &f.query);
  fs.StringArray("header", 'H', {}, "request header as name:value", &f.headers);
  fs.String("body", '\0', "", "request body file, or - for stdin", &f.body);
  static constexpr std::string_view kCodecs[] = {"json", "yaml", "form", "multipart", "binary"};
  // These words serve completion only. Another value, such as "loose", still parses and is refused
  // later as invalid_validation.
  static constexpr std::string_view kValidations[] = {"warn", "strict", "off"};
  fs.String("input", '\0', "json", "body codec: json, yaml, form, multipart, binary", &f.input)
      .SetCompletion(wordCompletion(kCodecs));
  fs.StringArray("field", '\0', {}, "form or multipart text field as name=value", &f.fields);
  fs.StringArray("file", '\0', {}, "multipart file as name=path", &f.files);
  fs.String("range", '\0', "", "HTTP Range header value", &f.rangeHeader);
  fs.Bool("paginate", '\0', false, "follow bounded pagination", &f.paginate);
  fs.Int("max-pages", '\0', 20, "pagination page limit", &f.maxPages);
  fs.Int("max-items", '\0', 1000, "pagination item limit", &f.maxItems);
  // The default is 32 * 1024 * 1024 bytes, or 32 MiB.
  fs.Int64("max-bytes", '\0', 33554432, "response byte limit", &f.maxBytes);
  fs.Bool("response-headers", '\0', false, "include response headers", &f.responseHeaders);
  fs.Bool("follow-download", '\0', false,
          "follow a documented read download with a credential-free guarded client",
          &f.followDownload);
  fs.String("output-file", '\0', "", "atomically write response without clobbering", &f.outputFile);
  fs.String("validation", '\0', "warn", "OpenAPI validation: warn, strict, off", &f.validation)
      .SetCompletion(wordCompletion(kValidations));
  fs.Bool("yes", '\0', false, "confirm high-impact request", &f.yes);
  fs.String("expected-parent-uuid", '\0', "", "immutable parent workspace UUID for target creation",
            &f.expectedParentUUID);
  fs.String("expected-target-uuid", '\0', "",
            "immutable workspace or user UUID for non-repository mutations", &f.expectedTargetUUID);
  fs.Bool("allow-removed-v1", '\0', false, "send an explicitly unsupported removed /1.0 route",
          &f.allowV1);
}

Status validateAPIRawOutput(const cli::Command& cmd, const std::string& mode) {
  if (mode != "raw") return {};
  // Looks at a flag's value and not at whether it was typed, so --paginate=false or an empty
  // --output-file does not count as set. A command that lacks the flag, such as api list, gives
  // false and passes.
  auto set = [&](const char* name) {
    const cli::Flag* flag = cmd.Flags().Lookup(name);
    if (flag == nullptr) return false;
    return flag->Type() == cli::FlagType::kBool ? flag->GetBool() : !flag->GetString().empty();
  };
  if (set("paginate") || set("response-headers") || set("output-file")) {
    return clierr::Fail(
        clierr::Field("output",
                      "Raw returns only the response body. With --paginate, --response-headers or "
                      "--output-file, choose auto, json, jsonl, text, or table for the result."));
  }
  return {};
}

Status App::validateAPIOutput(cli::Command& cmd, const std::string& mode) {
  // Raw output together with options that need a structured result is the
  // API commands' to refuse.
  return validateAPIRawOutput(cmd, mode);
}

apiDependencies productionAPIDependencies(App& app) {
  return apiDependencies{makeSessionOpener(app)};
}

std::unique_ptr<cli::Command> apiCommand(App& app, apiDependencies deps) {
  // Both sending commands share this one constant copy, which lives on in their callbacks after
  // this function has returned.
  auto shared = std::make_shared<const apiDependencies>(std::move(deps));
  auto group = std::make_unique<cli::Command>("api");
  group->SetShort("Find and call Bitbucket API operations.")
      .SetExample("  quinda api list --search pullrequests");

  // The children are built when the group calls this function, not when the group is made, so
  // everything it needs is captured: the App by reference and the dependencies by shared pointer.
  group->DeferChildren([&app, shared](cli::Command& g) {
    auto list = std::make_unique<cli::Command>("list");
    auto filters = std::make_shared<listFilters>();
    list->SetShort("Find an API operation by name or HTTP method.")
        .SetExample("  quinda api list --search pullrequests --method GET");
    list->SetArgs(cli::NoArgs());
    list->Flags().String("method", '\0', "", "filter by HTTP method", &filters->method);
    list->Flags().String("tag", '\0', "", "filter by tag", &filters->tag);
    list->Flags().String("search", '\0', "", "search identity and summary", &filters->search);
    // The flags above hold bare pointers into filters. This capture keeps the record alive once
    // the surrounding function has ended.
    list->SetRun([&app, filters](cli::Command&, const std::vector<std::string>&) {
      return runList(app, *filters);
    });

    auto describe = std::make_unique<cli::Command>("describe");
    describe->SetPattern("'METHOD /path/{parameter}'")
        .SetShort("Explain an API operation's inputs and permissions.")
        .SetExample(
            "  quinda api describe 'GET /repositories/{workspace}/{repo_slug}/pullrequests'");
    describe->SetArgs(cli::ExactArgs(1))
        .SetCompletion(firstArgumentCompletion(catalogueIdentities));
    describe->SetRun([&app](cli::Command&, const std::vector<std::string>& args) {
      return runDescribe(app, args[0]);
    });

    g.AddCommand(std::move(list));
    g.AddCommand(std::move(describe));
    g.AddCommand(sendingCommand(app, shared, true));
    g.AddCommand(sendingCommand(app, shared, false));
  });
  return group;
}

}  // namespace quinda::app
