// An agent reading a pull request's whole diff through pr_diff_read: the
// first window at offset 0, then each next_call unchanged until has_more is
// false. The SDK reads every answer line (it gives up on one over its read
// buffer and closes the session) and checks every result against the tool's
// output schema. Prints one JSON summary line: the windows read (offset and
// next_offset of each), and whether the windows joined are the file's text.
//
//   node diff_reader.mjs QUINDA CONFIG PULL_REQUEST_ID LIMIT EXPECTED_FILE
import { readFileSync } from "node:fs";
import { fail, serve } from "./session.mjs";

const [quinda, config, id, limit, expectedFile] = process.argv.slice(2);
const { client, transport, stderr } = serve(quinda, config, "quinda-diff-reader");

try {
  await client.connect(transport);
  await client.listTools();
  const windows = [];
  let joined = "";
  let args = { pull_request_id: Number(id), limit: Number(limit) };
  while (args) {
    if (windows.length > 1000) fail("the windows do not end");
    const r = await client.callTool({ name: "pr_diff_read", arguments: args });
    if (r.isError) fail(`pr_diff_read failed: ${JSON.stringify(r.structuredContent ?? r.content)}`);
    if (r.content?.length !== 1 || r.content[0].text !== JSON.stringify(r.structuredContent)) {
      fail("text content differs from structured content");
    }
    const d = r.structuredContent.data;
    if (d.offset !== (args.offset ?? 0)) fail(`window at ${d.offset} for offset ${args.offset}`);
    windows.push([d.offset, d.next_offset]);
    joined += d.text;
    if (d.has_more !== (d.next_call !== null)) fail("has_more and next_call disagree");
    args = d.has_more ? d.next_call.arguments : null;
  }
  await client.close();
  const expected = readFileSync(expectedFile, "utf8");
  console.log(JSON.stringify({ ok: true, windows, equal: joined === expected }));
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}
