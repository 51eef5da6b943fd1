// An agent's review of one pull request through pr_review_context and
// pr_review_read alone: the overview first, then every next_call it hands
// out (omitted components, each file's diff, each comment body left out, the
// next page, the next byte range), followed until none is left. The SDK
// checks every structured result against the tool's output schema, failed
// calls' too. Prints one JSON summary line: the reads made, the final
// completeness of each read, the keys of the items each collection gave, the
// diff text put back together from its ranges, and the failed calls with
// their error record's schema and code (a failed read is not followed).
//
//   node review_client.mjs QUINDA CONFIG PULL_REQUEST_ID LIMIT
import { fail, serve } from "./session.mjs";

const [quinda, config, id, limit] = process.argv.slice(2);
const { client, transport, stderr } = serve(quinda, config, "quinda-review-agent");

try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  for (const name of ["pr_review_context", "pr_review_read"]) {
    if (!tools.some((t) => t.name === name && t.outputSchema)) fail(`${name} is not listed`);
  }
  const errors = [];
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    if (r.content?.length !== 1 || r.content[0].text !== JSON.stringify(r.structuredContent)) {
      fail(`${name}: text content differs from structured content`);
    }
    if (r.isError) {
      const { schema_version, code } = r.structuredContent ?? {};
      errors.push({ tool: name, schema_version, code });
      return null;
    }
    return r.structuredContent.data;
  };

  const overview = await call("pr_review_context", {
    pull_request_id: Number(id),
    limit: Number(limit),
  });
  if (!overview) {
    await client.close();
    console.log(JSON.stringify({ ok: true, reads: 0, finals: {}, items: {}, diff: null, errors }));
    process.exit(0);
  }
  const queue = [];
  const seen = new Set();
  const follow = (next) => {
    if (!next) return;
    if (next.tool !== "pr_review_read") fail(`unexpected continuation ${JSON.stringify(next)}`);
    const key = JSON.stringify(next.arguments);
    if (!seen.has(key)) {
      seen.add(key);
      queue.push(next.arguments);
    }
  };
  const items = (data) => (Array.isArray(data) ? data : (data?.items ?? []));
  const keys = {};
  const keyOf = {
    files: (f) => f.new_path ?? f.old_path,
    checks: (c) => c.key,
    tasks: (t) => t.id,
    comments: (c) => c.comment.id,
  };
  const collect = (component, data) => {
    if (component === "files") for (const f of items(data)) follow(f.next_call);
    if (component === "comments") for (const c of items(data)) follow(c.body_next_call);
    if (keyOf[component]) {
      for (const item of items(data)) (keys[component] ??= []).push(keyOf[component](item));
    }
  };
  const finals = {};
  for (const [name, c] of Object.entries(overview.completeness)) {
    finals[`context:${name}`] = c.status + (c.reason_code ? `/${c.reason_code}` : "");
    follow(c.next_call);
    collect(name, overview[name]);
  }

  let diff = overview.diff?.text ?? null;
  let reads = 0;
  while (queue.length > 0) {
    if (++reads > 500) fail("the continuations do not end");
    const args = queue.shift();
    const r = await call("pr_review_read", args);
    if (!r) continue;
    const label = `${r.component}${args.path ? ":" + args.path : ""}${args.comment_id ? ":" + args.comment_id : ""}`;
    finals[label] = r.completeness.status + (r.completeness.reason_code ? `/${r.completeness.reason_code}` : "");
    collect(r.component, r.data);
    if (r.component === "diff" && !args.path && r.data) {
      diff = (args.offset === 0 ? "" : (diff ?? "")) + r.data.text;
    }
    follow(r.next_call);
  }
  await client.close();
  console.log(JSON.stringify({ ok: true, reads, finals, items: keys, diff, errors }));
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}
