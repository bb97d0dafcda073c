// Compiles the configuration schema with ajv 8 (draft 2020-12 dialect, strict mode) and validates
// JSON instances with it.
//
// Usage: node check_ajv.cjs SCHEMA [INSTANCE...]
// Prints {"compile": "ok"} or {"compile": message}, then one line per instance:
// {"file": ..., "errors": [{"at": instancePath, "message": ...}]}.
// The integer and number formats of the schema name widths (their bounds are keywords of their
// own), so they are registered as annotations that accept every value.
"use strict";
const fs = require("fs");
const path = require("path");
const modules = path.resolve(process.env.CORVANE_SCHEMA_PEERS || path.join(__dirname, "node_modules"));
const Ajv2020 = require(path.join(modules, "ajv/dist/2020")).default;

const ajv = new Ajv2020({ strict: true, allErrors: true });
for (const format of ["uint8", "uint16", "uint32", "uint64", "uint", "int32", "int64", "double"]) {
  ajv.addFormat(format, true);
}
let validate;
try {
  validate = ajv.compile(JSON.parse(fs.readFileSync(process.argv[2], "utf8")));
  console.log(JSON.stringify({ compile: "ok" }));
} catch (e) {
  console.log(JSON.stringify({ compile: String(e.message) }));
  process.exit(1);
}
for (const file of process.argv.slice(3)) {
  const ok = validate(JSON.parse(fs.readFileSync(file, "utf8")));
  const errors = ok ? [] : validate.errors.map((e) => ({ at: e.instancePath, message: e.message }));
  console.log(JSON.stringify({ file, errors }));
}
