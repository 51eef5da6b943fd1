// The walk over a JSON Schema that the tool-list checks share: every schema
// inside one, by the keywords whose value is a schema, a list of schemas or
// a map of them; the names under "properties" and the like are names, never
// keywords.

// Keywords whose value is a schema, a list of schemas, or a map of them.
const single = [
  "items",
  "additionalProperties",
  "not",
  "if",
  "then",
  "else",
  "contains",
  "propertyNames",
  "additionalItems",
  "unevaluatedItems",
  "unevaluatedProperties",
];
const lists = ["anyOf", "oneOf", "allOf", "prefixItems"];
const maps = ["properties", "patternProperties", "$defs", "definitions", "dependentSchemas"];

// Calls visit(schema, path, keyword) on schema and on every schema inside it,
// keyword being the one whose value holds it ("" for the root); a bare true
// or false where a schema goes is visited too.
export function walk(schema, path, visit, keyword = "") {
  if (typeof schema === "boolean") return visit(schema, path, keyword);
  if (schema === null || typeof schema !== "object" || Array.isArray(schema)) return;
  visit(schema, path, keyword);
  for (const [key, value] of Object.entries(schema)) {
    if (single.includes(key)) {
      if (Array.isArray(value)) value.forEach((s, i) => walk(s, `${path}/${key}/${i}`, visit, key));
      else walk(value, `${path}/${key}`, visit, key);
    } else if (lists.includes(key) && Array.isArray(value)) {
      value.forEach((s, i) => walk(s, `${path}/${key}/${i}`, visit, key));
    } else if (maps.includes(key) && value !== null && typeof value === "object") {
      for (const [name, s] of Object.entries(value)) walk(s, `${path}/${key}/${name}`, visit, key);
    }
  }
}
