// The daemon's published description, checked with validators that know
// nothing of how it is made.
//
//   node validate.mjs document WEBCFGD ROUTES_CPP
//     The description webcfgd --openapi prints is OpenAPI 3.1, each of its
//     schemas compiles, and its operations are exactly the route table's rows
//     (a "{table}" row once per table of the document).
//   node validate.mjs replies WEBCFGD EXCHANGES_JSONL
//     Each recorded exchange ({"method", "path", "status", "contentType",
//     "body"}, one a line; body null for none) has the content type and a
//     body valid against the schema its operation documents for that status
//     (or its default), or no body where it documents none.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const BASE = "urn:webcfgd:openapi";
const METHODS = ["get", "put", "post", "delete", "patch", "head", "options"];

function fail(message) {
  console.error(message);
  process.exit(1);
}

function describeWith(webcfgd) {
  return JSON.parse(execFileSync(webcfgd, ["--openapi"], { encoding: "utf8", maxBuffer: 16 << 20 }));
}

// A JSON pointer ("#/components/responses/Problem") inside the document.
function resolve(doc, node) {
  while (node && typeof node.$ref === "string" && node.$ref.startsWith("#/")) {
    node = node.$ref
      .slice(2)
      .split("/")
      .reduce((at, part) => at?.[part.replaceAll("~1", "/").replaceAll("~0", "~")], doc);
  }
  return node;
}

// The schemas' references made absolute, to the document added to ajv.
function rebased(schema) {
  return JSON.parse(JSON.stringify(schema), (key, value) =>
    key === "$ref" && typeof value === "string" && value.startsWith("#/") ? BASE + value : value);
}

function schemaChecker(doc) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ $id: BASE, components: doc.components });
  const compiled = new Map();
  return (schema) => {
    const key = JSON.stringify(schema);
    if (!compiled.has(key)) compiled.set(key, ajv.compile(rebased(schema)));
    return compiled.get(key);
  };
}

function operations(doc) {
  const found = [];
  for (const [path, item] of Object.entries(doc.paths ?? {}))
    for (const method of METHODS) if (item[method]) found.push({ method, path, operation: item[method] });
  return found;
}

async function checkDocument(webcfgd, routesFile) {
  const doc = describeWith(webcfgd);
  const problems = [];
  const result = await new Validator().validate(structuredClone(doc));
  if (!result.valid) problems.push("not valid OpenAPI: " + JSON.stringify(result.errors, null, 1));
  if (!String(doc.openapi).startsWith("3.1")) problems.push("openapi is " + doc.openapi + ", not 3.1");

  const check = schemaChecker(doc);
  for (const name of Object.keys(doc.components?.schemas ?? {})) {
    try {
      check({ $ref: "#/components/schemas/" + name.replaceAll("~", "~0").replaceAll("/", "~1") });
    } catch (error) {
      problems.push(`schema ${name} does not compile: ${error.message}`);
    }
  }

  // Every operation answers a problem by default, and every route row is an
  // operation and the other way round.
  const tables = Object.keys(doc.components?.schemas?.Document?.properties?.tables?.properties ?? {});
  if (!tables.length) problems.push("the Document schema names no tables");
  for (const table of tables)
    for (const kind of ["Item", "Table"])
      if (!doc.components.schemas[`${kind}.${table}`]) problems.push(`no ${kind}.${table} schema`);
  const source = readFileSync(routesFile, "utf8");
  const rows = source.slice(source.indexOf("kRoutes[] = {"), source.indexOf("};", source.indexOf("kRoutes[] = {")));
  const wanted = new Set();
  for (const [, method, path] of rows.matchAll(/\{\s*"(GET|POST|PUT|DELETE)",\s*"([^"]+)"/g)) {
    const expanded = path.includes("{table}") ? tables.map((t) => path.replace("{table}", t)) : [path];
    for (const p of expanded) wanted.add(`${method} /api/${p}`);
  }
  if (wanted.size < 10) problems.push(`only ${wanted.size} routes read from ${routesFile}`);
  const documented = new Set();
  for (const { method, path, operation } of operations(doc)) {
    documented.add(`${method.toUpperCase()} ${path}`);
    const problem = resolve(doc, operation.responses?.default);
    if (!problem?.content?.["application/problem+json"])
      problems.push(`${method} ${path}: no default problem answer`);
  }
  for (const route of wanted) if (!documented.has(route)) problems.push(`route ${route} is not documented`);
  for (const op of documented) if (!wanted.has(op)) problems.push(`${op} is documented but no route`);

  if (problems.length) fail(problems.join("\n"));
  console.log(`the description is OpenAPI ${doc.openapi}: ${documented.size} operations, one per route`);
}

// The template that matches path, the one with fewest parameters first
// ("/api/login" before "/api/{hook}").
function templateOf(doc, path) {
  let best = null;
  for (const template of Object.keys(doc.paths)) {
    const pattern = new RegExp("^" + template.replace(/[.+]/g, "\\$&").replace(/\{[^}]+\}/g, "[^/]+") + "$");
    if (!pattern.test(path)) continue;
    const params = (template.match(/\{/g) ?? []).length;
    if (!best || params < best.params) best = { template, params };
  }
  return best?.template;
}

function checkReplies(webcfgd, exchangesFile) {
  const doc = describeWith(webcfgd);
  const check = schemaChecker(doc);
  const lines = readFileSync(exchangesFile, "utf8").split("\n").filter(Boolean);
  if (!lines.length) fail(`no exchanges in ${exchangesFile}: is the recording on?`);
  const problems = [];
  const seen = new Set();
  const problemSchema = { $ref: "#/components/schemas/Problem" };
  for (const line of lines) {
    const ex = JSON.parse(line);
    const path = ex.path.split("?")[0];
    const what = `${ex.method} ${ex.path} ${ex.status}`;
    const type = (ex.contentType ?? "").split(";")[0].trim();
    const template = templateOf(doc, path);
    const operation = template && doc.paths[template][ex.method.toLowerCase()];
    let response;
    if (operation) {
      seen.add(`${ex.method} ${template}`);
      response = resolve(doc, operation.responses[String(ex.status)] ?? operation.responses.default);
    } else if (ex.status >= 400) {
      // No such route or method: a problem all the same.
      response = { content: { "application/problem+json": { schema: problemSchema } } };
    }
    if (!response) {
      problems.push(`${what}: undocumented`);
      continue;
    }
    if (!response.content) {
      // No content: nothing may come (whatever Content-Type says of it).
      if (ex.body !== null && ex.body !== "") problems.push(`${what}: a body where none is documented`);
      continue;
    }
    const media = response.content[type];
    if (!media) {
      problems.push(`${what}: ${type || "no content type"} is not documented (${Object.keys(response.content ?? {}).join(", ") || "no body"})`);
      continue;
    }
    const validate = check(media.schema);
    if (!validate(ex.body))
      problems.push(`${what}: ${JSON.stringify(validate.errors.slice(0, 5))}\n  body: ${JSON.stringify(ex.body).slice(0, 400)}`);
  }
  if (problems.length) fail(`${problems.length} of ${lines.length} replies disagree with the description:\n` + problems.join("\n"));
  console.log(`${lines.length} replies agree with the description (${seen.size} operations seen)`);
}

const [mode, webcfgd, file] = process.argv.slice(2);
if (mode === "document" && webcfgd && file) await checkDocument(webcfgd, file);
else if (mode === "replies" && webcfgd && file) checkReplies(webcfgd, file);
else fail("usage: validate.mjs document WEBCFGD ROUTES_CPP | replies WEBCFGD EXCHANGES_JSONL");
