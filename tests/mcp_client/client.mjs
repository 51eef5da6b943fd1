// Drives `quinda mcp serve --config FILE` with the official MCP TypeScript
// SDK client: connect, list the tools (the SDK keeps their output schemas to
// check structured content), call tools, cancel a call, close. Every answer
// passes the SDK's own result schemas. Prints one JSON summary line.
//
//   node client.mjs QUINDA CONFIG EXPECTED_TOOL_COUNT [CALLS]
//
// CALLS, when given, is a JSON array of {name, arguments} made in order after
// the fixed checks; each result's structured content (checked by the SDK
// against the tool's output schema, when it has one) and error flag are
// reported under "calls".
import { fail, serve } from "./session.mjs";

const [quinda, config, expected, callsJSON] = process.argv.slice(2);

const { client, transport, stderr } = serve(quinda, config, "quinda-sdk-test");

try {
  await client.connect(transport);
  const server = client.getServerVersion();
  const { tools } = await client.listTools();
  if (tools.length !== Number(expected)) fail(`expected ${expected} tools, got ${tools.length}`);
  for (const t of tools) {
    if (t.inputSchema?.type !== "object") fail(`${t.name}: input schema is not an object schema`);
  }

  // A call that fails validation and one that reaches the tool: both are
  // tool results, never protocol errors.
  const listed = new Set(tools.map((t) => t.name));
  const reader = listed.has("pr_get") ? "pr_get" : "context_get";
  if (reader === "pr_get") {
    const bad = await client.callTool({ name: "pr_get", arguments: {} });
    if (!bad.isError) fail("pr_get without arguments did not fail");
  }
  const context = await client.callTool({ name: "context_get", arguments: {} });
  const envelope = context.structuredContent;
  // A connection's failures carry the agent error record with recovery
  // steps; the lifecycle server of a connection that cannot start reports
  // its start-up error envelope.
  const failures = ["quinda.mcp-error.v2", "quinda.error.v1"];
  if (context.isError && !failures.includes(envelope?.schema_version)) {
    fail("context_get failed without an error record: " + JSON.stringify(context));
  }
  if (context.content?.[0]?.text !== JSON.stringify(envelope)) {
    fail("text content differs from structured content");
  }

  // A cancelled call is abandoned by the client; the server goes on serving.
  const ac = new AbortController();
  const args = reader === "pr_get" ? { pull_request_id: 1 } : {};
  const pending = client.callTool({ name: reader, arguments: args }, undefined, {
    signal: ac.signal,
  });
  ac.abort("cancelled by the test");
  let cancelled = false;
  try {
    await pending;
  } catch {
    cancelled = true;
  }
  if (!cancelled) fail("the cancelled call was not abandoned");
  await client.ping();

  const calls = [];
  for (const call of callsJSON ? JSON.parse(callsJSON) : []) {
    const r = await client.callTool({ name: call.name, arguments: call.arguments });
    if (r.content?.length !== 1 || r.content[0].text !== JSON.stringify(r.structuredContent)) {
      fail(`${call.name}: text content differs from structured content`);
    }
    calls.push({ name: call.name, isError: r.isError ?? false, result: r.structuredContent });
  }

  await client.close();
  console.log(
    JSON.stringify({
      ok: true,
      server,
      tools: tools.map((t) => ({
        name: t.name,
        annotations: t.annotations ?? null,
        inputSchema: t.inputSchema,
      })),
      context_get: envelope ?? null,
      calls,
    }),
  );
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}
