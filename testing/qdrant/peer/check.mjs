// Checks the fake Qdrant server and the engine's recorded answers with the official REST
// client: every recorded route read through the client (envelope unpacked, errors raised the
// client's way), the requests it sent compared with the paths our engine uses, and each
// recorded result type-checked against the client's published schema types. Usage:
//   node check.mjs PATH/TO/tavolk-fake-qdrant PATH/TO/fixtures
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { QdrantClient } from '@qdrant/js-client-rest';
import { typeCheck } from './typecheck.mjs';

const [fakePath, fixtures] = process.argv.slice(2);
const fake = spawn(fakePath, [fixtures], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: fake.stdout });
const [first] = await once(lines, 'line');
const port = Number(/^port (\d+)$/.exec(first)[1]);

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`FAILED ${name}: ${error.stack ?? error}`);
  }
}

const client = new QdrantClient({
  url: `http://127.0.0.1:${port}`,
  apiKey: 'peer-key',
  checkCompatibility: false,
});

await check('root document', async () => {
  const info = await client.versionInfo();
  assert.equal(info.version, '1.12.4');
});
await check('collection list', async () => {
  const list = await client.getCollections();
  assert.deepEqual(list.collections.map((c) => c.name), ['products', 'Articles', 'images']);
});
await check('collection information', async () => {
  const info = await client.getCollection('products');
  assert.equal(info.status, 'green');
  assert.equal(info.config.params.vectors.size, 384);
  assert.equal(info.payload_schema.price.data_type, 'float');
  const named = await client.getCollection('images');
  assert.equal(named.config.params.vectors.image.distance, 'Dot');
  assert.equal(named.config.params.sparse_vectors.keywords.index.on_disk, true);
});
await check('missing collection is an error with the server text', async () => {
  await assert.rejects(client.getCollection('Articles'), (error) => {
    assert.equal(error.status, 404);
    assert.match(JSON.stringify(error.data ?? error.message), /doesn't exist/);
    return true;
  });
});
await check('scroll', async () => {
  const page = await client.scroll('products', { limit: 100, with_payload: true, with_vector: false });
  assert.equal(page.points.length, 2);
  assert.equal(page.points[1].id, '5c56c793-69f3-4fbf-87e6-c4bf54c28c26');
  assert.equal(page.next_page_offset, '8f3e3c5a-2c0e-4c43-9d1e-1b4f1cf1a2b7');
});
await check('query', async () => {
  const found = await client.query('products', { query: [1, 2], limit: 10 });
  assert.equal(found.points[0].score, 1);
  assert.deepEqual(found.points[1].vector, [0.25, -1.5]);
});
await check('count', async () => {
  const counted = await client.count('products', { exact: true });
  assert.equal(counted.count, 12);
});
await check('retrieve', async () => {
  const points = await client.retrieve('products', { ids: [7] });
  assert.equal(points[0].id, 7);
});
await check('cluster', async () => {
  const status = await client.api().clusterStatus();
  assert.equal(status.data.result.status, 'disabled');
});
await check('requests use the paths and header our engine uses', async () => {
  const response = await fetch(`http://127.0.0.1:${port}/__requests`);
  const requests = await response.json();
  const seen = requests.map((r) => `${r.method} ${r.path}`);
  for (const expected of [
    'GET /',
    'GET /collections',
    'GET /collections/products',
    'POST /collections/products/points/scroll',
    'POST /collections/products/points/query',
    'POST /collections/products/points/count',
    'POST /collections/products/points',
    'GET /cluster',
  ])
    assert.ok(seen.includes(expected), `${expected} not among ${seen.join(', ')}`);
  for (const r of requests) {
    const key = Object.entries(r.headers).find(([name]) => name.toLowerCase() === 'api-key');
    assert.equal(key?.[1], 'peer-key', `${r.method} ${r.path} without api-key`);
  }
});

await check('recorded results match the client schema types', async () => {
  const result = (name) => JSON.stringify(JSON.parse(readFileSync(join(fixtures, name), 'utf8')).result);
  const whole = (name) => JSON.stringify(JSON.parse(readFileSync(join(fixtures, name), 'utf8')));
  const error = (name) => JSON.stringify(JSON.parse(readFileSync(join(fixtures, name), 'utf8')).status);
  const source = [
    "import type { Schemas } from '@qdrant/js-client-rest';",
    `export const root = ${whole('root.json')} satisfies Schemas['VersionInfo'];`,
    `export const list = ${result('collections.json')} satisfies Schemas['CollectionsResponse'];`,
    `export const products = ${result('collection_products.json')} satisfies Schemas['CollectionInfo'];`,
    `export const images = ${result('collection_images.json')} satisfies Schemas['CollectionInfo'];`,
    `export const scroll1 = ${result('scroll_page1.json')} satisfies Schemas['ScrollResult'];`,
    `export const scroll2 = ${result('scroll_page2.json')} satisfies Schemas['ScrollResult'];`,
    `export const query = ${result('query.json')} satisfies Schemas['QueryResponse'];`,
    `export const count = ${result('count.json')} satisfies Schemas['CountResult'];`,
    `export const retrieve = ${result('retrieve.json')} satisfies Schemas['Record'][];`,
    `export const cluster = ${result('cluster.json')} satisfies Schemas['ClusterStatus'];`,
    `export const missing = ${error('collection_articles_missing.json')} satisfies Schemas['ErrorResponse']['status'];`,
  ].join('\n');
  typeCheck(source);
});

fake.stdin.end();
await once(fake, 'exit');
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
