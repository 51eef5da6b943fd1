// A host that leaves while a call waits for Bitbucket: the official MCP
// TypeScript SDK client makes the call, and once the fake Bitbucket holds its
// request (it creates the file marker then), calls close(). The SDK ends the
// server's input, waits two seconds for it to exit, and then sends SIGTERM.
// Prints one JSON summary line: how the server ended (its exit code or
// signal, and the signals the SDK sent it), whether the call was answered
// before the transport closed and what the answer was (checked against the
// tool's output schema), and what the server wrote on its standard error.
//
//   node leave_client.mjs QUINDA CONFIG CALL MARKER
//
// CALL is a JSON {name, arguments}.
import { existsSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { outputFailure, outputValidators } from "./output_schemas.mjs";
import { fail, serve } from "./session.mjs";

const [quinda, config, callJSON, marker] = process.argv.slice(2);
const call = JSON.parse(callJSON);

const { client, transport, stderr } = serve(quinda, config, "quinda-leave-test");

try {
  await client.connect(transport);
  // The server's process, which the transport keeps to itself, for how it ended.
  const child = transport._process;
  if (child === undefined) fail("the SDK's transport holds no process");
  const ended = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
  });
  // The signals the SDK sends it, once it has waited for it long enough.
  const signals = [];
  const kill = child.kill.bind(child);
  child.kill = (signal) => {
    signals.push(signal ?? "SIGTERM");
    return kill(signal);
  };
  // The end of what the server wrote on its error stream.
  const errorsRead = new Promise((resolve) => transport.stderr.once("end", resolve));
  const { tools } = await client.listTools();
  const validators = outputValidators(tools);

  const pending = client.callTool({ name: call.name, arguments: call.arguments }).then(
    (r) => ({ answered: true, result: r }),
    (e) => ({ answered: false, error: String(e?.message ?? e) }),
  );
  for (let waited = 0; !existsSync(marker); waited += 20) {
    if (waited > 30000) fail(`the fake never held ${call.name}`);
    await sleep(20);
  }
  await client.close();
  const { code, signal } = await ended;
  const outcome = await pending;
  const report = { ok: true, exit: code, signal, signals, answered: outcome.answered };
  if (outcome.answered) {
    const r = outcome.result;
    report.isError = r.isError ?? false;
    report.result = r.structuredContent ?? null;
    report.schema_failure = outputFailure(validators, call.name, r);
  } else {
    report.error = outcome.error;
  }
  await errorsRead;
  report.stderr = stderr();
  console.log(JSON.stringify(report));
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}
