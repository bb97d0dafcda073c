// Drives the MCP SDK's reference client against a corvane server that serves examples/mcp.yaml:
//   node client.mjs <base-url> <sdk-directory> <jwt-secret>
// Prints one line per check; exits 1 at the first failed one.
import { createHmac } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [base, sdkDir, secret] = process.argv.slice(2);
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

function staffToken() {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const head = part({ alg: 'HS256', typ: 'JWT' });
  const claims = part({ sub: 'staff', exp: Math.floor(Date.now() / 1000) + 600 });
  const signature = createHmac('sha256', secret).update(`${head}.${claims}`).digest('base64url');
  return `${head}.${claims}.${signature}`;
}

async function connect(path, headers = {}) {
  const client = new Client({ name: 'corvane-reference-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(path, base), { requestInit: { headers } });
  await client.connect(transport);
  return client;
}

const names = (listing) => listing.tools.map((t) => t.name).sort();
const bodyOf = (result) => JSON.parse(result.content[0].text);

// The default server on /mcp: its identity, the public listing, calls with structured output.
const shop = await connect('/mcp');
check('initialize on /mcp names the default server', shop.getServerVersion()?.title === 'Example shop', shop.getServerVersion());
check('instructions of the default server', shop.getInstructions()?.startsWith('Quote prices'), shop.getInstructions());
check('ping', (await shop.ping()) !== undefined, null);
const anonymous = await shop.listTools();
check('listing without a token hides the staff tool', JSON.stringify(names(anonymous)) === '["price_quote"]', names(anonymous));
const quote = await shop.callTool({ name: 'price_quote', arguments: { sku: 'pen', qty: 3, price: 1.5 } });
check('price_quote answers with its body', quote.isError === false && bodyOf(quote).data.Quote.data.total === 4.5, quote);
check('price_quote carries structured content', quote.structuredContent?.data?.Quote?.data?.total === 4.5, quote);
const refused = await shop.callTool({ name: 'price_quote', arguments: { sku: 'pen', qty: 0, price: 1.5 } });
check('a failed run is an error result with its body', refused.isError === true && bodyOf(refused).data.Quote.error === 'a quote needs a positive quantity', refused);
const hidden = await shop.callTool({ name: 'order_status', arguments: {} });
check('a hidden tool can still be called', bodyOf(hidden).data.Status.data.status === 'shipped', hidden);
const unknown = await shop.callTool({ name: 'nosuch', arguments: {} });
check('an unknown tool is an error result', unknown.isError === true && unknown.content[0].text === "no MCP tool 'nosuch' found", unknown);
await shop.close();

// A bearer token lets the list authorizer allow the staff tool.
const staff = await connect('/mcp/shop', { Authorization: `Bearer ${staffToken()}` });
const full = await staff.listTools();
check('listing with a staff token shows the staff tool', JSON.stringify(names(full)) === '["order_status","price_quote"]', names(full));
await staff.close();

// The second server on its own path.
const ops = await connect('/mcp/ops');
check('initialize on /mcp/ops names that server', ops.getServerVersion()?.title === 'Shop operations' && ops.getInstructions() === undefined, ops.getServerVersion());
const stock = await ops.listTools();
check('the ops listing', JSON.stringify(names(stock)) === '["stock_level"]', names(stock));
const level = await ops.callTool({ name: 'stock_level', arguments: {} });
check('stock_level answers', bodyOf(level).data.Stock.data.pen === 120, level);
await ops.close();
console.log('all checks passed');
