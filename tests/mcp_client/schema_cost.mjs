// What each output schema of `quinda mcp serve --config FILE` costs the
// official SDK client: the tool list is read once with the SDK, then every
// output schema is compiled ROUNDS times on fresh validators made as the
// SDK makes its own (Ajv, all errors, formats), and for each tool the median
// compile time (CPU milliseconds) and the size of the code Ajv generates are printed, the
// costliest first, with their sums. The code's size follows the keywords a
// validator checks; the time follows the code.
//
//   node schema_cost.mjs QUINDA CONFIG [ROUNDS]
import Ajv from "ajv";
import addFormats from "ajv-formats";
import { fail, serve } from "./session.mjs";

const [quinda, config, roundsText] = process.argv.slice(2);
const rounds = Math.max(1, Number(roundsText ?? 9));

// As the SDK's AjvJsonSchemaValidator makes its instance, keeping the code.
function sdkAjv() {
  const ajv = new Ajv({
    strict: false,
    validateFormats: true,
    validateSchema: false,
    allErrors: true,
    code: { source: true },
  });
  addFormats(ajv);
  return ajv;
}

// The generated code of a compiled validator and of every function it calls
// (the definitions Ajv compiles apart rather than writing them out inline).
function codeBytes(validate) {
  const seen = new Set();
  let bytes = 0;
  const walk = (fn) => {
    if (!fn || seen.has(fn)) return;
    seen.add(fn);
    bytes += Buffer.byteLength(fn.source?.validateCode ?? "");
    for (const called of fn.source?.scopeValues?.validate ?? []) walk(called.value?.ref);
  };
  walk(validate);
  return bytes;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const { client, transport, stderr } = serve(quinda, config, "quinda-schema-cost");
let tools;
try {
  await client.connect(transport);
  ({ tools } = await client.listTools());
  await client.close();
} catch (e) {
  fail(String(e?.stack ?? e) + "\nserver stderr: " + stderr());
}

const rows = [];
for (const t of tools) {
  if (t.outputSchema === undefined) continue;
  const times = [];
  let bytes = 0;
  for (let r = 0; r < rounds; ++r) {
    const ajv = sdkAjv();
    // CPU time, which other work on a shared machine stretches less.
    const start = process.cpuUsage();
    const validate = ajv.compile(t.outputSchema);
    const spent = process.cpuUsage(start);
    times.push((spent.user + spent.system) / 1000);
    bytes = codeBytes(validate);
  }
  rows.push({
    tool: t.name,
    schema_bytes: Buffer.byteLength(JSON.stringify(t.outputSchema)),
    code_bytes: bytes,
    ms: Math.round(median(times) * 100) / 100,
  });
}
rows.sort((a, b) => b.ms - a.ms);
const sum = (k) => rows.reduce((n, r) => n + r[k], 0);
console.log(
  JSON.stringify({
    ok: true,
    validators: rows.length,
    schema_bytes: sum("schema_bytes"),
    code_bytes: sum("code_bytes"),
    ms: Math.round(sum("ms") * 100) / 100,
    tools: rows,
  }),
);
