// The start of every SDK-driven session: `quinda mcp serve --config FILE`
// on standard input and output, its standard error collected for the report
// of a failure, and the one-line failure summary.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export function fail(message) {
  console.log(JSON.stringify({ ok: false, error: message }));
  process.exit(1);
}

// A client over a new server process; stderr() gives what the server wrote
// on its error stream so far. sdk, when given, holds the Client and
// StdioClientTransport of another SDK release.
export function serve(quinda, config, name, sdk = { Client, StdioClientTransport }) {
  const transport = new sdk.StdioClientTransport({
    command: quinda,
    args: ["mcp", "serve", "--config", config],
    env: process.env,
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => (stderr += chunk));
  const client = new sdk.Client({ name, version: "1.0.0" }, { capabilities: {} });
  return { client, transport, stderr: () => stderr };
}
