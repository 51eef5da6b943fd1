// Drives `quinda mcp serve --config FILE` with the official MCP TypeScript
// SDK client: connect, list the tools (the SDK keeps their output schemas to
// check structured content), call tools, cancel a call, close. Every answer
// passes the SDK's own result schemas. Prints one JSON summary line.
//
//   node client.mjs QUINDA CONFIG EXPECTED_TOOL_COUNT [CALLS [HELD]]
//
// CALLS, when given, is a JSON array of {name, arguments} made in order after
// the fixed checks; each result's structured content (checked by the SDK
// against the tool's output schema, when it has one) and error flag are
// reported under "calls".
//
// HELD, when given, is a JSON {name, arguments, marker}: a call whose request
// the fake Bitbucket holds, creating the file marker once it does. The client
// cancels it then, while the server waits on the fake, and checks what the
// server does with notifications/cancelled: no answer to the cancelled id
// arrives, and the same call made again is answered (the call gate is free).
// Its record is reported under "held".
import { existsSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { fail, serve } from "./session.mjs";

const [quinda, config, expected, callsJSON, heldJSON] = process.argv.slice(2);

const { client, transport, stderr } = serve(quinda, config, "quinda-sdk-test");

try {
  await client.connect(transport);
  // What crosses the transport, seen below the SDK: the messages it sends,
  // and the ids of the answers the server sends.
  const sent = [];
  const answered = new Set();
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  const receive = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message.id !== undefined && message.method === undefined) answered.add(message.id);
    receive(message, extra);
  };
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
  // context_get has one outcome a fixture makes, reported under
  // "context_get_error" for the caller to assert. A connection's failures
  // carry the agent error record with recovery steps; the lifecycle server of
  // a connection that cannot start reports its start-up error envelope; a
  // success is neither.
  const context = await client.callTool({ name: "context_get", arguments: {} });
  const envelope = context.structuredContent;
  const failures = ["quinda.mcp-error.v2", "quinda.error.v1"];
  if ((context.isError ?? false) !== failures.includes(envelope?.schema_version)) {
    fail("context_get's error flag disagrees with its record: " + JSON.stringify(context));
  }
  if (context.isError && typeof envelope?.code !== "string") {
    fail("context_get failed without an error code: " + JSON.stringify(context));
  }
  if (context.content?.[0]?.text !== JSON.stringify(envelope)) {
    fail("text content differs from structured content");
  }

  // A call abandoned as it is made: the SDK rejects it on the client side;
  // the server goes on serving.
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

  let held = null;
  if (heldJSON) held = await cancelHeld(JSON.parse(heldJSON), sent, answered);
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
      context_get_error: context.isError ?? false,
      calls,
      held,
    }),
  );
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}

// Cancels the held call while the fake holds its request, then makes the same
// call again; sent and answered are the transport records above.
async function cancelHeld({ name, arguments: args, marker }, sent, answered) {
  const ac = new AbortController();
  const pending = client
    .callTool({ name, arguments: args }, undefined, { signal: ac.signal })
    .then(
      () => "answered",
      () => "rejected",
    );
  for (let waited = 0; !existsSync(marker); waited += 20) {
    if (waited > 30000) fail(`the fake never held ${name}`);
    await sleep(20);
  }
  const request = sent.findLast((m) => m.method === "tools/call" && m.params?.name === name);
  if (request === undefined) fail(`no request of ${name} was sent`);
  ac.abort("cancelled by the test");
  const notice = sent.at(-1);
  if (notice?.method !== "notifications/cancelled" || notice.params?.requestId !== request.id) {
    fail("the client sent no notifications/cancelled for the held call");
  }
  if ((await pending) !== "rejected") fail("the cancelled call was not abandoned");
  // The gate is taken by one call at a time: the same call made again only
  // runs once the cancelled one has let go of it.
  let next;
  try {
    next = await client.callTool({ name, arguments: args }, undefined, { timeout: 20000 });
  } catch (e) {
    fail(`the call after the cancelled one did not complete (is the gate still held?): ${e}`);
  }
  await client.ping();
  if (answered.has(request.id)) fail("the server answered the cancelled call");
  return {
    cancelled_id: request.id,
    next: next.structuredContent,
    next_error: next.isError ?? false,
  };
}
