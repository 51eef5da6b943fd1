// The output schema of each listed tool, compiled with Ajv: every result,
// failed or not, is held to it (the SDK itself checks only the results that
// succeeded).
import Ajv from "ajv";
import addFormats from "ajv-formats";

// A map from each tool's name to its compiled output schema; a tool without
// one has no entry.
export function outputValidators(tools) {
  const validators = new Map();
  for (const t of tools) {
    if (t.outputSchema === undefined) continue;
    const ajv = new Ajv({ strict: false, allErrors: true });
    addFormats(ajv);
    validators.set(t.name, ajv.compile(t.outputSchema));
  }
  return validators;
}

// What is wrong with result r of tool name by its output schema; "" when
// nothing is.
export function outputFailure(validators, name, r) {
  const check = validators.get(name);
  if (check === undefined) return "";
  if (r.structuredContent === undefined) return "no structured content";
  if (check(r.structuredContent)) return "";
  return JSON.stringify(check.errors).slice(0, 400);
}
