// Drives the maintenance tools of `quinda mcp serve --config FILE` with the
// official MCP TypeScript SDK client (which checks structured content against
// each tool's output schema) and prints one JSON summary line: the tools with
// their annotations, and for each call its error flag, its structured content
// and the byte length of the tool result as the server sent it.
//
//   node update_client.mjs QUINDA CONFIG
import { fail, serve } from "./session.mjs";

const [quinda, config] = process.argv.slice(2);

const { client, transport, stderr } = serve(quinda, config, "quinda-update-test");

const digest = "a".repeat(64);
const calls = [
  ["update_status", {}],
  ["uninstall_preview", {}],
  ["update_status", { extra: 1 }],
  ["update_apply", { expected_version: "01.4.0", expected_sha256: digest }],
  ["update_apply", { expected_version: "1.4.0", expected_sha256: digest, extra: true }],
  ["update_apply", { expected_version: "1.4.0", expected_sha256: digest }],
  ["context_get", {}],
];

try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const results = [];
  for (const [name, args] of calls) {
    const r = await client.callTool({ name, arguments: args });
    const wire = { content: r.content, structuredContent: r.structuredContent };
    if (r.isError) wire.isError = true;
    if (r.content?.[0]?.text !== JSON.stringify(r.structuredContent)) {
      fail(`${name}: text content differs from structured content`);
    }
    results.push({
      name,
      isError: r.isError ?? false,
      structured: r.structuredContent ?? null,
      bytes: Buffer.byteLength(JSON.stringify(wire)),
    });
  }
  await client.close();
  console.log(
    JSON.stringify({
      ok: true,
      tools: tools.map((t) => ({ name: t.name, annotations: t.annotations ?? null })),
      results,
    }),
  );
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}
