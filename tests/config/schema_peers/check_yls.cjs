// Drives yaml-language-server over stdio (the Language Server Protocol, as an editor does) with the
// configuration schema: opens one YAML file, waits for its diagnostics and asks for hovers.
//
// Usage: node check_yls.cjs SCHEMA YAML [LINE:CHARACTER...]   (0-based positions)
// Prints one JSON object: {"diagnostics": [{"line", "character", "message"}],
// "hovers": [{"line", "character", "text"}]}. The schema store is switched off, so nothing is
// asked of the network.
"use strict";
const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");
const { pathToFileURL } = require("url");

const modules = path.resolve(process.env.CORVANE_SCHEMA_PEERS || path.join(__dirname, "node_modules"));
const server = path.join(modules, "yaml-language-server/bin/yaml-language-server");
const schemaUri = pathToFileURL(path.resolve(process.argv[2])).href;
const yamlPath = path.resolve(process.argv[3]);
const yamlUri = pathToFileURL(yamlPath).href;
const positions = process.argv.slice(4).map((p) => p.split(":").map(Number));

const child = spawn(process.execPath, [server, "--stdio"], { stdio: ["pipe", "pipe", "inherit"] });
let nextId = 1;
const pending = new Map();
const settings = {
  yaml: {
    validate: true,
    hover: true,
    completion: true,
    schemaStore: { enable: false },
    schemas: { [schemaUri]: [yamlUri, path.basename(yamlPath)] },
  },
};

function send(message) {
  const body = JSON.stringify({ jsonrpc: "2.0", ...message });
  child.stdin.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
}
function request(method, params) {
  const id = nextId++;
  send({ id, method, params });
  return new Promise((resolve) => pending.set(id, resolve));
}

let diagnosticsSeen;
const diagnostics = new Promise((resolve) => (diagnosticsSeen = resolve));
function onMessage(m) {
  if (m.id !== undefined && pending.has(m.id) && m.method === undefined) {
    pending.get(m.id)(m.result);
    pending.delete(m.id);
  } else if (m.method === "workspace/configuration") {
    send({ id: m.id, result: m.params.items.map((i) => (i.section === "yaml" ? settings.yaml : null)) });
  } else if (m.id !== undefined && m.method) {
    send({ id: m.id, result: null });  // capability registrations and the like
  } else if (m.method === "textDocument/publishDiagnostics" && m.params.uri === yamlUri) {
    diagnosticsSeen(m.params.diagnostics);
  }
}

let buffer = Buffer.alloc(0);
child.stdout.on("data", (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const length = Number(/Content-Length: (\d+)/i.exec(buffer.slice(0, end).toString())[1]);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.slice(end + 4, end + 4 + length).toString();
    buffer = buffer.slice(end + 4 + length);
    onMessage(JSON.parse(body));
  }
});

const limit = setTimeout(() => {
  console.log(JSON.stringify({ error: "yaml-language-server did not answer in time" }));
  child.kill();
  process.exit(2);
}, 60000);

(async () => {
  await request("initialize", {
    processId: process.pid,
    rootUri: null,
    capabilities: { workspace: { configuration: true }, textDocument: { hover: { contentFormat: ["markdown", "plaintext"] } } },
    initializationOptions: settings,
  });
  send({ method: "initialized", params: {} });
  send({ method: "workspace/didChangeConfiguration", params: { settings } });
  send({
    method: "textDocument/didOpen",
    params: { textDocument: { uri: yamlUri, languageId: "yaml", version: 1, text: fs.readFileSync(yamlPath, "utf8") } },
  });
  const found = await diagnostics;
  const hovers = [];
  for (const [line, character] of positions) {
    const result = await request("textDocument/hover", { textDocument: { uri: yamlUri }, position: { line, character } });
    const contents = result && result.contents;
    const text = !contents ? "" : typeof contents === "string" ? contents : contents.value !== undefined ? contents.value
      : JSON.stringify(contents);
    hovers.push({ line, character, text });
  }
  console.log(JSON.stringify({
    diagnostics: found.map((d) => ({ line: d.range.start.line, character: d.range.start.character, message: d.message })),
    hovers,
  }));
  clearTimeout(limit);
  await request("shutdown", null);
  send({ method: "exit" });
  setTimeout(() => process.exit(0), 200);
})();
