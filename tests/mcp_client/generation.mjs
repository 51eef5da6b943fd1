// A short session of one SDK release against `quinda mcp serve --config
// FILE`: connect, list the tools, one read (context_get) and one call that
// fails (pr_get of pull request 0). SDK_DIR is a folder with an sdk.mjs over
// the release it pins: this one or one of the sdk-* folders beside it.
// Prints one JSON summary line with the protocol version the server answered.
//
//   node generation.mjs QUINDA SDK_DIR CONFIG
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { fail, serve } from "./session.mjs";

const [quinda, sdkDir, config] = process.argv.slice(2);
const sdk = await import(pathToFileURL(resolve(sdkDir, "sdk.mjs")).href);
const { client, transport, stderr } = serve(quinda, config, "quinda-sdk-generation", sdk);
// The client sets its message handler before it starts the transport: the
// answer to initialize is seen on its way in.
let protocolVersion = null;
const start = transport.start.bind(transport);
transport.start = () => {
  const receive = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message.result?.protocolVersion) protocolVersion = message.result.protocolVersion;
    receive(message, extra);
  };
  return start();
};
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const read = await client.callTool({ name: "context_get", arguments: {} });
  const failed = await client.callTool({ name: "pr_get", arguments: { pull_request_id: 0 } });
  const text = (r) => JSON.parse(r.content?.[0]?.text ?? "null");
  console.log(
    JSON.stringify({
      ok: true,
      protocolVersion,
      tools: tools.length,
      read: { isError: read.isError ?? false, schema_version: text(read)?.schema_version },
      failed: { isError: failed.isError ?? false, code: text(failed)?.code },
    }),
  );
  await client.close();
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr:\n" + stderr());
}
