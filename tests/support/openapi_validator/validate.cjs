// Validates OpenAPI documents offline with swagger-parser.
//   node validate.cjs <node_modules directory> <document.json>...
// Prints "valid <file>" per document; the first invalid one ends the run with status 1 and the
// parser's message on standard error.
"use strict";
const path = require("path");

const [modules, ...files] = process.argv.slice(2);
if (!modules || files.length === 0) {
  console.error("usage: node validate.cjs <node_modules directory> <document.json>...");
  process.exit(2);
}
const SwaggerParser = require(path.join(path.resolve(modules), "@apidevtools", "swagger-parser"));

(async () => {
  for (const file of files) {
    try {
      // A fresh parser per document, and no reference resolution outside the file.
      await new SwaggerParser().validate(file, { resolve: { external: false } });
      console.log(`valid ${file}`);
    } catch (error) {
      console.error(`${file}: ${error.message}`);
      process.exit(1);
    }
  }
})();
