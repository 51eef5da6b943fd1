// Times the official SDK client's listTools() against `quinda mcp serve
// --config FILE`, RUNS sessions one after the other, each a new server and
// a new client: connect, listTools(), close. listTools() asks for the list
// and compiles a validator of every output schema it holds (the SDK checks
// each structured result with it); the same validators are then compiled
// again alone, on a fresh validator, to tell that part from the answer's
// way. The first session also pays for loading and warming the validator's
// code, as an agent's host does on its first list. Prints one JSON line of
// milliseconds (first session, median of the rest) and the list's bytes.
// With --one-tool in place of QUINDA CONFIG, the server is the one-tool
// server made with the same SDK (one_tool_server.mjs), the yardstick.
//
//   node list_tools_bench.mjs QUINDA CONFIG RUNS
//   node list_tools_bench.mjs --one-tool RUNS
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";
import { fail, serve } from "./session.mjs";

const oneTool = process.argv[2] === "--one-tool";
const [quinda, config, runsText] = oneTool
  ? [null, null, process.argv[3]]
  : process.argv.slice(2);
const runs = Math.max(2, Number(runsText ?? 10));

// A client over a new one-tool server process.
function serveOneTool(name) {
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [fileURLToPath(new URL("./one_tool_server.mjs", import.meta.url))],
    env: process.env,
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name, version: "1.0.0" }, { capabilities: {} });
  return { client, transport, stderr: () => stderr };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const list = [];
const compile = [];
const session = [];
let bytes = 0;
let tools = 0;
let validators = 0;
for (let run = 0; run < runs; ++run) {
  const { client, transport, stderr } = oneTool
    ? serveOneTool("quinda-list-bench")
    : serve(quinda, config, "quinda-list-bench");
  try {
    const start = performance.now();
    await client.connect(transport);
    const receive = transport.onmessage;
    transport.onmessage = (message, extra) => {
      if (Array.isArray(message?.result?.tools)) bytes = Buffer.byteLength(JSON.stringify(message));
      receive(message, extra);
    };
    const asked = performance.now();
    const { tools: listed } = await client.listTools();
    const listedAt = performance.now();
    await client.close();
    session.push(performance.now() - start);
    list.push(listedAt - asked);
    tools = listed.length;
    const fresh = new AjvJsonSchemaValidator();
    const compiling = performance.now();
    validators = 0;
    for (const t of listed) {
      if (t.outputSchema === undefined) continue;
      fresh.getValidator(t.outputSchema);
      ++validators;
    }
    compile.push(performance.now() - compiling);
  } catch (e) {
    fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
  }
}
const round = (ms) => Math.round(ms * 100) / 100;
console.log(
  JSON.stringify({
    ok: true,
    tools,
    validators,
    list_bytes: bytes,
    first_list_ms: round(list[0]),
    list_ms: round(median(list.slice(1))),
    first_compile_ms: round(compile[0]),
    compile_ms: round(median(compile.slice(1))),
    first_session_ms: round(session[0]),
    session_ms: round(median(session.slice(1))),
  }),
);
