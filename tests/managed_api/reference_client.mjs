// Drives the MCP SDK's reference client against one organization's managed MCP endpoint:
//   node reference_client.mjs <endpoint-url> <sdk-directory>
// Prints one line per check; exits 1 at the first failed one.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [endpoint, sdkDir] = process.argv.slice(2);
const sdk = (file) => import(pathToFileURL(join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm/client', file)).href);
const { Client } = await sdk('index.js');
const { StreamableHTTPClientTransport } = await sdk('streamableHttp.js');

function check(what, condition, detail) {
  if (!condition) {
    console.log(`FAILED ${what}: ${JSON.stringify(detail)}`);
    process.exit(1);
  }
  console.log(`ok ${what}`);
}

const client = new Client({ name: 'corvane-managed-test', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(endpoint)));
check('ping', (await client.ping()) !== undefined, null);
const listing = await client.listTools();
const names = listing.tools.map((t) => t.name).sort();
check('the deployed tool is listed', JSON.stringify(names) === '["list"]', names);
const called = await client.callTool({ name: 'list', arguments: {} });
check('the tool answers with its body', called.isError === false && JSON.parse(called.content[0].text).data.Out.data.version === 'v1', called);
const unknown = await client.callTool({ name: 'nosuch', arguments: {} });
check('an unknown tool is an error result', unknown.isError === true, unknown);
await client.close();
console.log('all checks passed');
