// The yardstick of the tool list an SDK client compiles: an MCP server made
// with the same SDK release that lists one tool with a small output schema
// (one required string), served on standard input and output. The SDK
// client's listTools() against it pays for the session and one validator.
//
//   node one_tool_server.mjs
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "one-tool", version: "1.0.0" });
server.registerTool(
  "echo",
  {
    description: "Give the text back.",
    inputSchema: { text: z.string() },
    outputSchema: { text: z.string() },
  },
  async ({ text }) => ({ content: [{ type: "text", text }], structuredContent: { text } }),
);
await server.connect(new StdioServerTransport());
