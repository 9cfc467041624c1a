#!/usr/bin/env python3
"""Renders the API's routes and schemas into docs/api.md from the description
webcfgd publishes, between the two marker lines of its "## Routes" section;
the rest of the file is written by hand and kept as it is.

usage: api-doc.py WEBCFGD [DOC]          rewrites DOC (default docs/api.md)
       api-doc.py --check WEBCFGD [DOC]  exit 1 when DOC is not what it renders
"""
import json
import pathlib
import re
import subprocess
import sys

BEGIN = "<!-- routes: made by scripts/api-doc.py from webcfgd --openapi; edit the route table, not this -->"
END = "<!-- routes end -->"
TABLES = "/api/v1/tables/"
# The patterns the configuration's schemas use, in words.
PATTERN_WORDS = {
    "^[0-9a-f]{16}$": "16 lower-case hex digits",
    "^[0-9]{1,9}$": "a number",
    "^wct_": "text starting wct_",
}
ACCESS_WORDS = {"public": "anyone", "read": "read", "write": "write", "hook": "read for get…, else write"}


def type_words(schema, schemas):
    """A schema in a few words."""
    if "$ref" in schema:
        return "`%s`" % schema["$ref"].rsplit("/", 1)[1]
    for combiner in ("anyOf", "oneOf"):
        if combiner in schema:
            return " or ".join(type_words(s, schemas) for s in schema[combiner])
    if "allOf" in schema:
        return " and ".join(type_words(s, schemas) for s in schema["allOf"])
    if "const" in schema:
        return json.dumps(schema["const"])
    if "enum" in schema:
        return "one of " + ", ".join(json.dumps(v) for v in schema["enum"])
    kind = schema.get("type", "any")
    if isinstance(kind, list):
        return " or ".join(type_words(dict(schema, type=k), schemas) for k in kind)
    if kind == "integer" and "minimum" in schema and "maximum" in schema:
        return "integer %d..%d" % (schema["minimum"], schema["maximum"])
    if kind == "integer" and "minimum" in schema:
        return "integer from %d" % schema["minimum"]
    if kind == "string":
        pattern = schema.get("pattern")
        if "maxLength" in schema and schema.get("minLength") == schema["maxLength"]:
            return "%d hex digits" % schema["maxLength"]
        if pattern in PATTERN_WORDS:
            return PATTERN_WORDS[pattern]
        if pattern and "25[0-5]" in pattern:
            return "IPv4 address"
        if pattern and "[0-9A-Fa-f]" in pattern and not pattern.endswith(")*$"):
            return "MAC address"
        if "maxLength" in schema:
            return "text of at most %d characters" % schema["maxLength"]
        return "text"
    if kind == "array":
        return "list of " + type_words(schema.get("items", {}), schemas)
    if kind == "object" and "properties" in schema:
        return "{%s}" % ", ".join(schema["properties"])
    return kind


def members(schema, schemas):
    """The properties of an object schema as '`name` words' items."""
    if "allOf" in schema:
        out = []
        for part in schema["allOf"]:
            target = schemas[part["$ref"].rsplit("/", 1)[1]] if "$ref" in part else part
            out += members(target, schemas)
        return out
    required = set(schema.get("required", []))
    out = []
    for name, prop in schema.get("properties", {}).items():
        words = type_words(prop, schemas)
        notes = [n for n in ("read-only" if prop.get("readOnly") else "",
                             "optional" if name not in required else "") if n]
        out.append("`%s` %s%s" % (name, words, " (%s)" % ", ".join(notes) if notes else ""))
    extra = schema.get("additionalProperties")
    if isinstance(extra, dict):
        out.append("any name: " + type_words(extra, schemas))
    return out


def collapsed(text, tables):
    """A table's path or schema name with the table's name as {table}."""
    for table in tables:
        text = re.sub(re.escape(TABLES + table) + r"(?=[/`]|$)", TABLES + "{table}", text)
        text = re.sub(r"\b(Item|Table)\.%s\b" % re.escape(table), r"\1.{table}", text)
    return text


def schema_of(part):
    content = (part or {}).get("content", {})
    names = []
    for media in content.values():
        words = type_words(media["schema"], {})
        if words not in names:
            names.append(words)
    return " or ".join(names)


def render(doc):
    schemas = doc["components"]["schemas"]
    tables = list(schemas["Document"]["properties"]["tables"]["properties"])
    lines = [BEGIN, "",
             "What `GET /api/openapi.json` (and `webcfgd --openapi`) describes, from the route table "
             "(`daemon/api/routes.cpp`) and the configuration's model. Each answer below is a good one; "
             "every other is a `Problem` (`application/problem+json`). ETag: the answer names the version "
             "it read or wrote; If-Match: a write held to the version the caller read. `{table}` is one of "
             + ", ".join("`%s`" % t for t in tables) + "; `Item.{table}` and `Table.{table}` are that table's.",
             "",
             "| method and path | who | body | answer | versions | what |",
             "|---|---|---|---|---|---|"]
    seen = set()
    for path, item in doc["paths"].items():
        for method, op in item.items():
            status = next(s for s in op["responses"] if s != "default" and s != "412")
            good = op["responses"][status]
            body = schema_of(op.get("requestBody"))
            answer = (status + " " + schema_of(good)).strip()
            tags = ["ETag"] if "ETag" in good.get("headers", {}) else []
            if any("If-Match" in p.get("$ref", "") for p in op.get("parameters", [])):
                tags.append("If-Match, 412")
            row = "| `%s %s` | %s | %s | %s | %s | %s |" % (
                method.upper(), path, ACCESS_WORDS.get(op.get("x-access"), op.get("x-access", "")),
                body or "", answer, ", ".join(tags), op["summary"])
            row = collapsed(row, tables)
            if row not in seen:
                seen.add(row)
                lines.append(row)
    lines += ["", "### Schemas", ""]
    for name, schema in schemas.items():
        if name.startswith(("Item.", "Table.")):
            continue
        head = "- `%s`" % name
        if schema.get("description"):
            head += ": " + schema["description"].rstrip(".")
        listed = members(schema, schemas)
        lines.append(head + (": " + "; ".join(listed) if listed else " (%s)" % type_words(schema, schemas)))
    # Every table's list alike, each item of its own.
    first = next(name for name in schemas if name.startswith("Table."))
    lines.append("- `Table.{table}`: " + "; ".join(collapsed(m, tables) for m in members(schemas[first], schemas)))
    for name, schema in schemas.items():
        if name.startswith("Item."):
            lines.append("- `%s`: %s" % (name, "; ".join(members(schema, schemas))))
    lines += ["", END]
    return "\n".join(lines)


def main(argv):
    check = argv[:1] == ["--check"]
    args = argv[1:] if check else argv
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    doc_path = pathlib.Path(args[1] if len(args) > 1 else pathlib.Path(__file__).parent.parent / "docs" / "api.md")
    described = json.loads(subprocess.run([args[0], "--openapi"], check=True, capture_output=True, text=True).stdout)
    text = doc_path.read_text(encoding="utf-8")
    if BEGIN not in text or END not in text:
        print("%s has no marker lines %s and %s" % (doc_path, BEGIN, END), file=sys.stderr)
        return 1
    start, end = text.index(BEGIN), text.index(END) + len(END)
    fresh = text[:start] + render(described) + text[end:]
    if check:
        if fresh != text:
            print("%s is stale: run scripts/api-doc.py %s" % (doc_path, args[0]), file=sys.stderr)
            return 1
        return 0
    if fresh != text:
        doc_path.write_text(fresh, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
