#!/usr/bin/env python3
"""Builds the embedded operation catalogue from Bitbucket's published API description.

Inputs (all read-only):
  - the Swagger 2.0 description: methods, paths, summaries, tags, operation ids
    and parameters of every operation it holds;
  - the older OpenAPI 3.0 description: request-body facts, taken from the bodies
    it writes inline (a body given only by reference carries no facts here);
  - catalogue-identifiers.txt beside this script, the pinned identifiers
    ("METHOD /path", byte-sorted): exactly these rows are written, no more, no fewer;
  - overlay.json beside this script: summaries and tags of pinned operations
    that neither description holds, and the two hand-set flags.

Output: operations.json in the package folder (or --out DIR), two-space
indented; the build embeds its bytes into the program.

Usage: generate.py --data DIR [--out DIR]
  --data is the folder holding both descriptions; there is no default, so a run
  never picks up a copy it was not pointed at.

scripts/regenerate runs this (and checks the file on disk against its output).
Only python3's standard library is used; the build itself never runs this.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.dirname(HERE)

SWAGGER = "bitbucket-cloud-swagger-2.0.json"
OPENAPI = "bitbucket-cloud-openapi-3.0.json"
IDENTIFIERS = "catalogue-identifiers.txt"

METHODS = ("get", "post", "put", "delete")
BRACED = re.compile(r"\{([^{}]*)\}")


def fail(message):
    sys.stderr.write("generate.py: " + message + "\n")
    sys.exit(1)


def load_json(path):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        fail("cannot read " + path)


def operations_of(doc):
    """Maps "METHOD /path" to (path item, operation) for the methods we carry."""
    out = {}
    for path, item in doc.get("paths", {}).items():
        for method in METHODS:
            if method in item:
                out[method.upper() + " " + path] = (item, item[method])
    return out


def swagger_parameters(item, op, ident):
    """Path and query parameters; an operation's own entry overrides the path item's."""
    merged = {}
    for p in list(item.get("parameters", [])) + list(op.get("parameters", [])):
        if "$ref" in p:
            fail(ident + ": parameter references are not supported")
        merged[(p["in"], p["name"])] = p
    return merged


def swagger_body(params, op, doc):
    """Request-body facts of a Swagger operation: (content types, required) or None."""
    bodies = [p for (where, _), p in params.items() if where == "body"]
    if not bodies:
        return None
    types = op.get("consumes", doc.get("consumes", []))
    return list(types), any(bool(p.get("required")) for p in bodies)


def openapi_body(op):
    """Facts of an inline OpenAPI 3.0 request body: (content types, required) or None."""
    body = op.get("requestBody")
    if not body or "$ref" in body:
        return None
    return list(body.get("content", {}).keys()), bool(body.get("required"))


def one_line(text):
    # A published summary sometimes carries trailing blank lines and indentation;
    # the catalogue shows one line.
    return " ".join(text.split())


def build(data_dir, overlay):
    swagger = load_json(os.path.join(data_dir, SWAGGER))
    openapi = load_json(os.path.join(data_dir, OPENAPI))
    with open(os.path.join(HERE, IDENTIFIERS), "rb") as f:
        pinned = [line.decode("utf-8") for line in f.read().split(b"\n") if line]

    if pinned != sorted(pinned, key=lambda s: s.encode("utf-8")):
        fail("pinned identifiers are not byte-sorted")
    if len(set(pinned)) != len(pinned):
        fail("pinned identifiers repeat")

    base = swagger.get("basePath", "")
    if base != "/2.0":
        fail("unexpected base path " + repr(base))

    sw_ops = operations_of(swagger)
    oa_ops = operations_of(openapi)
    hand = overlay["operations"]
    read_only_post = set(overlay["read_only_post"])
    unsupported = set(overlay["unsupported_auth_context"])
    for ident in list(hand) + list(read_only_post) + list(unsupported):
        if ident not in pinned:
            fail("overlay names an operation that is not pinned: " + ident)

    items = []
    for ident in pinned:
        method, path = ident.split(" ", 1)
        braced = BRACED.findall(path)
        row = {"id": ident, "method": method, "path": path}
        params = []
        body = None
        if ident in sw_ops:
            if ident in hand:
                fail("overlay repeats a described operation: " + ident)
            item, op = sw_ops[ident]
            if op.get("operationId"):
                row["operation_id"] = op["operationId"]
            row["summary"] = one_line(op.get("summary", ""))
            row["tags"] = list(op.get("tags", []))
            merged = swagger_parameters(item, op, ident)
            for (where, name), p in merged.items():
                if where == "path":
                    if name not in braced:
                        fail(ident + ": path parameter without a place in the path: " + name)
                    params.append({"name": name, "in": "path", "required": True})
                elif where == "query":
                    params.append({"name": name, "in": "query", "required": bool(p.get("required"))})
            for name in braced:
                if ("path", name) not in merged:
                    fail(ident + ": braced name without a parameter: " + name)
            if ident in oa_ops:
                body = openapi_body(oa_ops[ident][1])
            else:
                body = swagger_body(merged, op, swagger)
        elif ident in hand:
            facts = hand[ident]
            row["summary"] = facts["summary"]
            row["tags"] = list(facts["tags"])
            params = [{"name": name, "in": "path", "required": True} for name in braced]
        else:
            fail("pinned operation has no description and no overlay entry: " + ident)

        if not row["summary"]:
            fail(ident + ": empty summary")
        if not 1 <= len(row["tags"]) <= 2:
            fail(ident + ": expected one or two tags")
        if ident in read_only_post:
            if method != "POST":
                fail(ident + ": only a POST can be a read-only POST")
            row["read_only_post"] = True
        if ident in unsupported:
            row["unsupported_auth_context"] = True
        params.sort(key=lambda p: (p["in"].encode(), p["name"].encode()))
        if params:
            row["parameters"] = [
                {k: v for k, v in p.items() if not (k == "required" and v is False)} for p in params
            ]
        if body is not None:
            types, required = body
            if types:
                row["request_content_types"] = types
            if required:
                row["request_body_required"] = True
        items.append(row)

    return {
        "schema_version": "quinda.operations.v1",
        "generated_by": "quinda-specgen/v1",
        "items": items,
    }


def go_style(text):
    # The shipped document escapes the HTML-significant characters and the two
    # JavaScript line separators, as the original toolchain's encoder does.
    return (
        text.replace("<", "\\u003c")
        .replace(">", "\\u003e")
        .replace("&", "\\u0026")
        .replace("\u2028", "\\u2028")
        .replace("\u2029", "\\u2029")
    )


def render(doc):
    # The document ends with one newline, like the shipped one.
    return go_style(json.dumps(doc, indent=2, ensure_ascii=False)) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", required=True, help="folder holding the two API descriptions")
    ap.add_argument("--out", default=DEFAULT_OUT)
    args = ap.parse_args()

    overlay = load_json(os.path.join(HERE, "overlay.json"))
    text = render(build(args.data, overlay))
    with open(os.path.join(args.out, "operations.json"), "wb") as f:
        f.write(text.encode("utf-8"))
    sys.stderr.write("catalogue: %d operations, %d bytes\n" % (len(json.loads(text)["items"]), len(text.encode())))


if __name__ == "__main__":
    main()
