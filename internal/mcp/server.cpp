#include "internal/mcp/server.hpp"

#include <algorithm>
#include <utility>

namespace quinda::mcp {

namespace {

// How much of a name the client sent an error message repeats.
constexpr size_t kEchoedNameBytes = 128;

std::string cappedName(std::string_view name) {
  if (name.size() <= kEchoedNameBytes) return std::string(name);
  size_t end = kEchoedNameBytes;
  // Never cut a character of several bytes.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end)) + "...";
}

json::Value member(json::Value::Object members) {
  return json::Value::MakeObject(std::move(members));
}

std::string negotiate(const json::Value& params) {
  const json::Value* asked = params.IsObject() ? params.Find("protocolVersion") : nullptr;
  return std::string(
      NegotiatedVersion(asked != nullptr && asked->IsString() ? asked->Str() : std::string_view()));
}

// Takes an explicit null for an argument that the input schema lists and
// does not require as that argument omitted, as hosts that pass a model's
// nulls on mean it. Gives the refusal of a null for a required argument,
// naming each ("" when there is none): the schema's check may list other
// failures first and stop before it. A null for an argument the schema does
// not list is left for that check to refuse.
std::string takeNullArguments(json::Value& arguments, const json::Value& schema) {
  if (!arguments.IsObject() || !schema.IsObject()) return {};
  const json::Value* properties = schema.Find("properties");
  if (properties == nullptr || !properties->IsObject()) return {};
  const json::Value* required = schema.Find("required");
  auto isRequired = [&](const std::string& name) {
    if (required == nullptr || !required->IsArray()) return false;
    return std::any_of(required->Items().begin(), required->Items().end(),
                       [&](const json::Value& r) { return r.IsString() && r.Str() == name; });
  };
  std::string refused;
  std::erase_if(arguments.MemberList(), [&](const json::Value::Member& m) {
    if (!m.second.IsNull() || properties->Find(m.first) == nullptr) return false;
    if (!isRequired(m.first)) return true;
    refused += "[" + m.first + "]: null for a required argument; supply its value. ";
    return false;
  });
  return refused;
}

}  // namespace

struct Server::Registered {
  // The tool record; a schema it lists that is its checking schema's source
  // is kept only as that source (inputListed, outputListed).
  Tool tool;
  std::shared_ptr<const Schema> input;
  std::shared_ptr<const Schema> output;
  bool inputListed = false;
  bool outputListed = false;
  ToolHandler handler;

  const json::Value& listedInput() const {
    return inputListed ? input->Source() : tool.inputSchema;
  }
  const json::Value& listedOutput() const {
    return outputListed ? output->Source() : tool.outputSchema;
  }
  // The tool record as registered.
  Tool listed() const {
    Tool t = tool;
    if (inputListed) t.inputSchema = input->Source();
    if (outputListed) t.outputSchema = output->Source();
    return t;
  }
};

Server::Server(Implementation impl, ServerOptions options)
    : impl_(std::move(impl)), options_(std::move(options)) {
  chain_ = [this](const Context& ctx, const std::string& method, const Request& request) {
    return dispatch(ctx, method, request);
  };
}

Server::~Server() = default;

Status Server::AddTool(Tool tool, ToolHandler handler) {
  std::shared_ptr<const Schema> input, output;
  // Moved, not copied: a schema left null in the record is listed as the
  // source of the schema it is checked with.
  if (!tool.inputSchema.IsNull()) input = Schema::Deferred(std::exchange(tool.inputSchema, {}));
  if (!tool.outputSchema.IsNull()) output = Schema::Deferred(std::exchange(tool.outputSchema, {}));
  return AddTool(std::move(tool), std::move(input), std::move(output), std::move(handler));
}

Status Server::AddTool(Tool tool, std::shared_ptr<const Schema> input,
                       std::shared_ptr<const Schema> output, ToolHandler handler) {
  if (tool.name.empty()) return Fail("mcp: a tool needs a name");
  for (const auto& t : tools_) {
    if (t->tool.name == tool.name) return Fail("mcp: tool " + tool.name + " registered twice");
  }
  if (input == nullptr && !tool.inputSchema.IsNull()) return Fail("mcp: input schema missing");
  auto r = std::make_shared<Registered>();
  r->tool = std::move(tool);
  r->input = std::move(input);
  r->output = std::move(output);
  // A record that lists the very schema it is checked with keeps one copy.
  auto listedAs = [](json::Value& listed, const std::shared_ptr<const Schema>& checked) {
    if (checked == nullptr) return false;
    if (listed.IsNull()) return true;
    if (listed != checked->Source()) return false;
    listed = json::Value();
    return true;
  };
  r->inputListed = listedAs(r->tool.inputSchema, r->input);
  r->outputListed = listedAs(r->tool.outputSchema, r->output);
  r->handler = std::move(handler);
  tools_.push_back(std::move(r));
  std::lock_guard lock(toolsListMu_);
  toolsList_ = nullptr;
  return {};
}

void Server::AddReceivingMiddleware(Middleware middleware) {
  chain_ = middleware(std::move(chain_));
}

std::vector<Tool> Server::Tools() const {
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& t : tools_) out.push_back(t->listed());
  return out;
}

Result<MethodResult> Server::dispatch(const Context& ctx, const std::string& method,
                                      const Request& request) {
  MethodResult out;
  if (method == "initialize") {
    out.value = member({
        {"protocolVersion", json::Value::String(negotiate(request.params))},
        {"capabilities", member({{"tools", member({{"listChanged", json::Value::Bool(false)}})}})},
        {"serverInfo", member({{"name", json::Value::String(impl_.name)},
                               {"version", json::Value::String(impl_.version)}})},
    });
    return out;
  }
  if (method == "ping") {
    out.value = json::Value::MakeObject();
    return out;
  }
  if (method == "tools/list") {
    out.encoded = toolsList();
    return out;
  }
  if (method == "tools/call") return callTool(ctx, request);
  if (method == "notifications/initialized") {
    if (options_.initializedHandler) options_.initializedHandler(ctx);
    return out;
  }
  if (request.notification) return out;  // other notifications need nothing
  return Fail(RPCFailure(kMethodNotFound, "Method not found: " + method));
}

std::shared_ptr<const std::string> Server::toolsList() {
  std::lock_guard lock(toolsListMu_);
  if (toolsList_ == nullptr) {
    std::string text = R"({"tools":[)";
    for (size_t i = 0; i < tools_.size(); ++i) {
      if (i > 0) text += ',';
      const Registered& r = *tools_[i];
      AppendTool(text, r.tool, r.listedInput(), r.listedOutput());
    }
    text += "]}";
    toolsList_ = std::make_shared<const std::string>(std::move(text));
  }
  return toolsList_;
}

Result<MethodResult> Server::callTool(const Context& ctx, const Request& request) {
  auto params = RawCallToolParams(request);
  if (!params) return Fail(RPCFailure(kInvalidParams, "Invalid params: tools/call needs a name"));
  const Registered* tool = nullptr;
  for (const auto& t : tools_) {
    if (t->tool.name == params->name) tool = t.get();
  }
  if (tool == nullptr) {
    return Fail(RPCFailure(kInvalidParams,
                           "Invalid params: unknown tool \"" + cappedName(params->name) + "\""));
  }
  // The arguments are lent to the call rather than copied, as they may be
  // large, and given back once it has run, for the middlewares outside that
  // read them. Every request a session handles is its own, made by it and
  // never const.
  json::Value* sent = const_cast<json::Value&>(request.params).Find("arguments");
  CallToolRequest call{&request, params->name, sent != nullptr ? std::move(*sent) : json::Value()};
  const bool wasNull = call.arguments.IsNull();
  if (wasNull) call.arguments = json::Value::MakeObject();
  struct giveBack {
    json::Value* to;
    json::Value& lent;
    bool wasNull;
    ~giveBack() {
      if (to != nullptr) *to = wasNull ? json::Value() : std::move(lent);
    }
  } back{sent, call.arguments, wasNull};

  auto finish = [](CallToolResult r) {
    MethodResult m;
    m.tool = std::make_shared<CallToolResult>(std::move(r));
    return m;
  };
  const std::string nulls =
      tool->input ? takeNullArguments(call.arguments, tool->input->Source()) : std::string();
  Status valid = tool->input                 ? tool->input->Validate(call.arguments)
                 : call.arguments.IsObject() ? Status{}
                                             : Status(Fail("arguments must be an object"));
  if (!valid) {
    return finish(ErrorResult(Error::WithText(
        std::string(kArgumentsInvalid) + nulls + valid.error().Message(), valid.error())));
  }
  auto result = tool->handler(ctx, call);
  if (!result) return finish(ErrorResult(result.error()));
  if (!result->isError && tool->output) {
    if (!result->structuredContent) {
      return finish(ErrorResult(Error::Msg("tool " + tool->tool.name +
                                           " gave no structured content for its output schema")));
    }
    if (Status s = tool->output->Validate(*result->structuredContent); !s) {
      return finish(ErrorResult(
          Error::WithText("validating tool output: " + s.error().Message(), s.error())));
    }
  }
  return finish(std::move(*result));
}

}  // namespace quinda::mcp
