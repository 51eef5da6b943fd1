// Pages through lists of `quinda mcp serve --config FILE` with the official
// MCP TypeScript SDK client, the way an agent does: each start call, then the
// continuation the result gives (next_call of a list; pipeline_uuid and
// next_cursor of the steps list) until has_more is false. The SDK checks
// every page's structured content against the tool's output schema.
//
//   node pager.mjs QUINDA CONFIG CALLS
//
// CALLS is a JSON array of {name, arguments}. Prints one JSON summary line:
// per start call the item keys (id or uuid) of each page, or the error.
import { fail, serve } from "./session.mjs";

const [quinda, config, callsJSON] = process.argv.slice(2);
const { client, transport, stderr } = serve(quinda, config, "quinda-pager-test");

try {
  await client.connect(transport);
  await client.listTools();
  const lists = [];
  for (const start of JSON.parse(callsJSON)) {
    const pages = [];
    let call = start;
    for (let i = 0; i < 20 && call; i++) {
      const r = await client.callTool(call);
      if (r.content?.length !== 1 || r.content[0].text !== JSON.stringify(r.structuredContent)) {
        fail(`${call.name}: text content differs from structured content`);
      }
      if (r.isError) {
        pages.push({ error: r.structuredContent });
        break;
      }
      const data = r.structuredContent.data;
      pages.push(data.items.map((item) => item.id ?? item.uuid));
      if (!data.has_more) break;
      call = data.next_call
        ? { name: data.next_call.tool, arguments: data.next_call.arguments }
        : { name: start.name, arguments: { pipeline: data.pipeline_uuid, cursor: data.next_cursor } };
    }
    lists.push({ name: start.name, pages });
  }
  await client.close();
  console.log(JSON.stringify({ ok: true, lists }));
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}
