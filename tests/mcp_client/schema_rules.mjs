// Reads the tool list of `quinda mcp serve --config FILE` with the official
// MCP TypeScript SDK client and holds it to what the hosts that convert it
// for their model APIs take:
//
// - no input schema uses "const" anywhere (function declarations of some
//   model APIs refuse the keyword; a one-value "enum" says the same);
// - no input schema puts a composition keyword ("anyOf", "oneOf", "allOf",
//   "not") beside a "type" (strict converters cannot make such a schema
//   strict and send the tool without it, or forward the untyped branches);
// - every input and output schema compiles with Ajv in strict mode;
// - the whole tools/list answer line stays within its byte bound.
//
// Then every tool but the maintenance ones is called once with an argument
// it does not take: each answer is an error result, which the SDK checks
// against the tool's output schema like any other. Prints one JSON summary
// line: the tools, the answer's bytes, and every rule broken.
//
//   node schema_rules.mjs QUINDA CONFIG
import Ajv from "ajv";
import addFormats from "ajv-formats";
import { walk } from "./schema_walk.mjs";
import { fail, serve } from "./session.mjs";

const [quinda, config] = process.argv.slice(2);
const { client, transport, stderr } = serve(quinda, config, "quinda-schema-rules");

const composition = ["anyOf", "oneOf", "allOf", "not"];

function inputRules(tool) {
  const broken = [];
  walk(tool.inputSchema, "", (s, path) => {
    if (typeof s !== "object") return;
    if ("const" in s) broken.push(`${tool.name} input ${path || "/"}: const`);
    if ("type" in s) {
      for (const k of composition) {
        if (k in s) broken.push(`${tool.name} input ${path || "/"}: ${k} beside type`);
      }
    }
  });
  return broken;
}

function strictCompile(tool) {
  const broken = [];
  for (const [which, schema] of [
    ["input", tool.inputSchema],
    ["output", tool.outputSchema],
  ]) {
    if (schema === undefined) continue;
    // A fresh instance for each schema, as strict as Ajv goes.
    const ajv = new Ajv({ strict: true, allErrors: true });
    addFormats(ajv);
    try {
      ajv.compile(schema);
    } catch (e) {
      broken.push(`${tool.name} ${which}: ${e?.message ?? e}`);
    }
  }
  return broken;
}

const maintenance = new Set(["update_check", "update_status", "update_apply", "uninstall_preview"]);

try {
  await client.connect(transport);
  // The tools/list answer as it crossed the transport.
  let listBytes = 0;
  const receive = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (Array.isArray(message?.result?.tools)) {
      listBytes = Buffer.byteLength(JSON.stringify(message));
    }
    receive(message, extra);
  };
  const { tools } = await client.listTools();
  const broken = [];
  for (const t of tools) broken.push(...inputRules(t), ...strictCompile(t));

  const refused = [];
  for (const t of tools) {
    if (maintenance.has(t.name)) continue;
    let r;
    try {
      r = await client.callTool({ name: t.name, arguments: { not_an_argument: 1 } });
    } catch (e) {
      broken.push(`${t.name} call: ${e?.message ?? e}`);
      continue;
    }
    if (!r.isError) broken.push(`${t.name} call: an unknown argument was accepted`);
    if (t.outputSchema && r.structuredContent === undefined) {
      broken.push(`${t.name} call: no structured content`);
    }
    refused.push(t.name);
  }
  await client.close();
  console.log(
    JSON.stringify({
      ok: true,
      tools: tools.map((t) => t.name),
      output_schemas: tools.filter((t) => t.outputSchema).length,
      list_bytes: listBytes,
      refused,
      broken,
    }),
  );
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}
