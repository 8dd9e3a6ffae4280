// Checks the two-collection server the end-to-end suites see (testing/qdrant/fixtures) with
// the official REST client: every route read the client's way, the articles scroll paged to
// its end by next_page_offset, smaller limits honoured (from a point's ID too), an offset no
// point has refused, the counts, and each recorded result type-checked against the client's
// published schema types. Usage:
//   node check_cluster.mjs PATH/TO/tavolk-fake-qdrant PATH/TO/testing/qdrant/fixtures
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
const [first] = await once(createInterface({ input: fake.stdout }), 'line');
const client = new QdrantClient({
  url: `http://127.0.0.1:${Number(/^port (\d+)$/.exec(first)[1])}`,
  apiKey: 'peer-key',
  checkCompatibility: false,
});

try {
  assert.equal((await client.versionInfo()).version, '1.12.4');
  const names = (await client.getCollections()).collections.map((c) => c.name);
  assert.deepEqual(names.sort(), ['articles', 'products']);
  assert.equal((await client.getCollection('articles')).config.params.vectors.size, 384);
  assert.equal((await client.getCollection('products')).config.params.vectors.image.distance, 'Dot');
  assert.equal((await client.api().clusterStatus()).data.result.status, 'disabled');

  const ids = [];
  let offset;
  let pages = 0;
  do {
    const page = await client.scroll('articles', { limit: 100, offset, with_payload: true, with_vector: false });
    ids.push(...page.points.map((point) => point.id));
    offset = page.next_page_offset ?? undefined;
    pages += 1;
  } while (offset !== undefined && pages < 10);
  assert.equal(pages, 3);
  assert.deepEqual(ids, Array.from({ length: 205 }, (_, i) => i + 1));
  await assert.rejects(client.scroll('articles', { limit: 100, offset: 999 }), (error) => {
    assert.equal(error.status, 400);
    return true;
  });
  const seven = await client.scroll('articles', { limit: 7 });
  assert.deepEqual(seven.points.map((point) => point.id), [1, 2, 3, 4, 5, 6, 7]);
  assert.equal(seven.next_page_offset, 8);
  const rest = await client.scroll('articles', { limit: 100, offset: seven.next_page_offset });
  assert.deepEqual([rest.points.length, rest.points[0].id, rest.next_page_offset], [93, 8, 101]);
  assert.equal((await client.scroll('articles', {})).points.length, 10);
  assert.equal((await client.count('articles', { exact: true })).count, ids.length);
  assert.equal((await client.count('products', { exact: true })).count, 1200);

  const products = await client.scroll('products', { limit: 100 });
  assert.equal(products.points.length, 3);
  assert.equal(products.next_page_offset, null);
  const found = await client.query('products', { query: '5c56c793-69f3-4fbf-87e6-c4bf54c28c26', using: 'text', limit: 2 });
  assert.equal(found.points[1].score, 0.7718);
  const best = await client.query('products', { query: '5c56c793-69f3-4fbf-87e6-c4bf54c28c26', using: 'text', limit: 1 });
  assert.equal(best.points.length, 1);

  const result = (name) => JSON.stringify(JSON.parse(readFileSync(join(fixtures, name), 'utf8')).result);
  const source = [
    "import type { Schemas } from '@qdrant/js-client-rest';",
    `export const root = ${JSON.stringify(JSON.parse(readFileSync(join(fixtures, 'root.json'), 'utf8')))} satisfies Schemas['VersionInfo'];`,
    `export const list = ${result('collections.json')} satisfies Schemas['CollectionsResponse'];`,
    `export const articles = ${result('collection_articles.json')} satisfies Schemas['CollectionInfo'];`,
    `export const products = ${result('collection_products.json')} satisfies Schemas['CollectionInfo'];`,
    ...[1, 2, 3].map((n) => `export const articles${n} = ${result(`scroll_articles_${n}.json`)} satisfies Schemas['ScrollResult'];`),
    `export const productPoints = ${result('scroll_products.json')} satisfies Schemas['ScrollResult'];`,
    `export const query = ${result('query_products.json')} satisfies Schemas['QueryResponse'];`,
    `export const articlesCount = ${result('count_articles.json')} satisfies Schemas['CountResult'];`,
    `export const productsCount = ${result('count_products.json')} satisfies Schemas['CountResult'];`,
    `export const cluster = ${result('cluster.json')} satisfies Schemas['ClusterStatus'];`,
  ].join('\n');
  typeCheck(source);
  console.log('the official client read the whole recorded server');
} finally {
  fake.stdin.end();
  await once(fake, 'exit');
}
