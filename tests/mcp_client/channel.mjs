// Holds every line `quinda mcp serve` writes on one connection to JSON, with
// the login's token a run of digits, and the tool list and the calls to what
// hosts send and read. The official MCP TypeScript SDK client drives the
// session over a transport of this script's own, which keeps every line the
// server wrote as it crossed the pipe.
//
// - Every schema of the list is walked: a bare true or false where a schema
//   goes (but as additionalProperties or additionalItems) is reported.
// - Every tool (but update_check, which asks the release service) is called
//   with {}, then with each argument its input schema lists and does not
//   require set to null: the two answers must agree (code and message), as
//   a null optional is taken as omitted. Each required argument alone set to
//   null must be refused as invalid_arguments, naming it.
// - Every result, failed or not, is checked against the tool's output
//   schema with Ajv.
// - Then requests that echo the token go round the SDK: pings whose numeric
//   or string id spells it, errors that repeat it in the id or the message,
//   and tool calls under such an id. Each line the server writes must parse
//   as JSON and none may hold the token.
//
//   node channel.mjs QUINDA ARGS_JSON TOKEN
//
// Prints one JSON summary line.
import { spawn } from "node:child_process";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { outputFailure, outputValidators } from "./output_schemas.mjs";
import { walk } from "./schema_walk.mjs";

const [quinda, argsJSON, token] = process.argv.slice(2);

function fail(message) {
  console.log(JSON.stringify({ ok: false, error: message }));
  process.exit(1);
}

// The transport: one server process, every line it writes kept raw.
const child = spawn(quinda, JSON.parse(argsJSON), {
  env: process.env,
  stdio: ["pipe", "pipe", "pipe"],
});
let stderr = "";
child.stderr.on("data", (chunk) => (stderr += chunk));
const lines = [];
const aside = []; // the parsed answers to the requests sent round the SDK
let waiting = null;
const transport = {
  onmessage: undefined,
  onclose: undefined,
  onerror: undefined,
  async start() {},
  async send(message) {
    child.stdin.write(JSON.stringify(message) + "\n");
  },
  async close() {
    child.stdin.end();
  },
};
// The SDK numbers its requests from 0; the requests sent round it carry ids
// that spell the token, or none.
const sdkId = (id) => typeof id === "number" && id < 1e6;
let buffered = "";
child.stdout.on("data", (chunk) => {
  buffered += chunk.toString("utf8");
  for (let nl = buffered.indexOf("\n"); nl >= 0; nl = buffered.indexOf("\n")) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    lines.push(line);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      continue; // reported from lines
    }
    const answer = message.method === undefined;
    if (!answer || sdkId(message.id)) {
      transport.onmessage?.(message);
    } else {
      aside.push(message);
      waiting?.();
    }
  }
});
child.on("exit", () => transport.onclose?.());

// Where every draft and converter also takes a bare boolean.
const booleanKeys = new Set(["additionalProperties", "additionalItems"]);

function booleanSchemas(schema, path, out) {
  walk(schema, path, (s, at, keyword) => {
    if (typeof s === "boolean" && !booleanKeys.has(keyword)) out.push(`${at}: ${s}`);
  });
}

const client = new Client({ name: "quinda-channel-test", version: "1.0.0" }, { capabilities: {} });
const report = {
  ok: true,
  tools: [],
  boolean_schemas: [],
  null_disagreements: [],
  required_nulls_unnamed: [],
  schema_failures: [],
  calls: 0,
  aside_sent: 0,
  aside_answered: 0,
};

// The code and message a result carries, for comparing two answers.
function outcome(r) {
  const s = r.structuredContent ?? {};
  return JSON.stringify({ isError: r.isError ?? false, code: s.code, message: s.message });
}

try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  report.tools = tools.map((t) => t.name);
  for (const t of tools) {
    booleanSchemas(t.inputSchema, `${t.name} input`, report.boolean_schemas);
    if (t.outputSchema === undefined) continue;
    booleanSchemas(t.outputSchema, `${t.name} output`, report.boolean_schemas);
  }
  const validators = outputValidators(tools);
  // A call that bypasses the SDK's own output check, so that failed calls
  // are checked here as successful ones are.
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    report.calls++;
    const failure = outputFailure(validators, name, r);
    if (failure !== "") report.schema_failures.push(`${name} ${JSON.stringify(args)}: ${failure}`);
    return r;
  };

  for (const t of tools) {
    if (t.name === "update_check") continue;
    const properties = Object.keys(t.inputSchema?.properties ?? {});
    const required = new Set(t.inputSchema?.required ?? []);
    const optional = properties.filter((p) => !required.has(p));
    const omitted = await call(t.name, {});
    if (optional.length > 0) {
      const nulls = Object.fromEntries(optional.map((p) => [p, null]));
      const sent = await call(t.name, nulls);
      if (outcome(sent) !== outcome(omitted)) {
        report.null_disagreements.push(`${t.name}: ${outcome(omitted)} / ${outcome(sent)}`);
      }
    }
    for (const p of required) {
      const r = await call(t.name, { [p]: null });
      const s = r.structuredContent ?? {};
      if (!r.isError || s.code !== "invalid_arguments" || !String(s.message).includes(p)) {
        report.required_nulls_unnamed.push(`${t.name}.${p}: ${outcome(r)}`);
      }
    }
  }

  // Round the SDK: the requests whose answers repeat the token.
  const requests = [
    `{"jsonrpc":"2.0","id":${token},"method":"ping"}`,
    `{"jsonrpc":"2.0","id":${token}7,"method":"ping"}`,
    `{"jsonrpc":"2.0","id":-${token}.5e3,"method":"ping"}`,
    `{"jsonrpc":"2.0","id":"s${token}","method":"ping"}`,
    `{"jsonrpc":"2.0","id":${token},"method":"nothing/${token}"}`,
    `{"jsonrpc":"1.0","id":${token},"method":"ping"}`,
    `{"jsonrpc":"2.0","id":${token},"method":"tools/call","params":{"name":"t${token}"}}`,
    `{"jsonrpc":"2.0","id":${token},"method":"tools/call","params":{"name":"context_get","arguments":{}}}`,
    `{"jsonrpc":"2.0","id":"c${token}","method":"tools/call","params":{"name":"context_get","arguments":{"x${token}":${token}}}}`,
    `{"jsonrpc":"2.0","id":${token},"method":${token}`,
  ];
  if (report.tools.includes("pr_get")) {
    requests.push(
      `{"jsonrpc":"2.0","id":${token}1,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":${token}}}}`,
    );
  }
  report.aside_sent = requests.length;
  const all = new Promise((resolve) => {
    waiting = () => {
      if (aside.length >= requests.length) resolve();
    };
  });
  for (const line of requests) child.stdin.write(line + "\n");
  let timer;
  await Promise.race([all, new Promise((resolve) => (timer = setTimeout(resolve, 30000)))]);
  clearTimeout(timer);
  report.aside_answered = aside.length;
  const exited = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.on("exit", resolve);
  });
  await client.close();
  await exited;
  report.exit = child.exitCode ?? child.signalCode;
  report.lines = lines.length;
  report.invalid_lines = lines
    .filter((line) => {
      try {
        JSON.parse(line);
        return false;
      } catch {
        return true;
      }
    })
    .map((line) => line.slice(0, 300));
  report.token_lines = lines.filter((line) => line.includes(token)).map((l) => l.slice(0, 300));
  report.stderr = stderr;
  console.log(JSON.stringify(report));
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr);
}
