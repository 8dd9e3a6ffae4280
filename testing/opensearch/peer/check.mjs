// The official OpenSearch client against the fake OpenSearch server and the cluster the
// end-to-end suites see: every route read through the client the way the engine's views ask
// for it, the search paged by from and size, and each fixture type-checked as the client's
// declared response body, so a fixture only our reader accepts is caught.
//
//   node check.mjs PATH/TO/tavolk-fake-opensearch PATH/TO/fixtures
//   (TAVOLK_OPENSEARCH_PEER: see engines/opensearch/tests/peer/install)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { typeCheck } from '../../../engines/opensearch/tests/peer/type_check.mjs';

const [fakeExecutable, fixtures] = process.argv.slice(2);
const peer = process.env.TAVOLK_OPENSEARCH_PEER;
if (!peer) {
  console.log('TAVOLK_OPENSEARCH_PEER is not set: run engines/opensearch/tests/peer/install');
  process.exit(77);
}
const require = createRequire(path.join(peer, 'package.json'));
const { Client } = require('@opensearch-project/opensearch');

const typed = {
  'root.json': 'Info_ResponseBody',
  'cluster_health.json': 'Cluster_Health_ResponseBody',
  'cat_indices.json': 'Cat_Indices_ResponseBody',
  'cat_indices_orders.json': 'Cat_Indices_ResponseBody',
  'cat_nodes.json': 'Cat_Nodes_ResponseBody',
  'cat_shards_logs.json': 'Cat_Shards_ResponseBody',
  'cat_shards_orders.json': 'Cat_Shards_ResponseBody',
  'mapping_logs.json': 'Indices_GetMapping_ResponseBody',
  'mapping_orders.json': 'Indices_GetMapping_ResponseBody',
  'search_logs_1.json': 'Search_ResponseBody',
  'search_logs_2.json': 'Search_ResponseBody',
  'search_orders.json': 'Search_ResponseBody',
  'authinfo.json': 'Security_Authinfo_ResponseBody',
  'role_own_index.json': 'Security_GetRole_ResponseBody',
  'role_all_access.json': 'Security_GetRole_ResponseBody',
};

// The body the engine's documents view sends, on the page starting at `from`.
const documentsPage = (index, from) => ({
  index,
  cancel_after_time_interval: '8s', allow_partial_search_results: false, request_cache: false,
  search_pipeline: '_none',
  body: { sort: ['_doc'], size: 50, from, query: { match_all: {} }, timeout: '5s',
    terminate_after: 10000, track_total_hits: 10000 },
});

async function readWithClient(port) {
  const client = new Client({ node: `http://127.0.0.1:${port}`, requestTimeout: 10000 });
  assert.equal((await client.info()).body.version.distribution, 'opensearch');
  assert.equal((await client.cluster.health({ timeout: '5s' })).body.status, 'yellow');

  const indices = (await client.cat.indices({
    format: 'json', h: ['index', 'health', 'status', 'docs.count', 'store.size', 'pri', 'rep'],
    bytes: 'b', s: ['index'], expand_wildcards: 'open',
  })).body;
  assert.deepEqual(indices.map((line) => line.index), ['.opendistro_security', 'logs-2024', 'orders']);
  const scoped = (await client.cat.indices({ index: 'orders', format: 'json', bytes: 'b' })).body;
  assert.deepEqual(scoped.map((line) => line.index), ['orders']);
  assert.equal((await client.cat.nodes({ format: 'json' })).body[0].name, 'opensearch-node1');

  for (const [index, states, field] of [
    ['logs-2024', ['STARTED', 'UNASSIGNED'], 'timestamp'],
    ['orders', ['STARTED'], 'embedding'],
  ]) {
    const shards = (await client.cat.shards({ index, format: 'json', bytes: 'b' })).body;
    assert.deepEqual(shards.map((line) => line.state), states, index);
    const mapping = (await client.indices.getMapping({ index })).body;
    assert.ok(field in mapping[index].mappings.properties, `${index} maps ${field}`);
  }

  const first = (await client.search(documentsPage('logs-2024', 0))).body;
  assert.equal(first.hits.total.value, 53);
  assert.equal(first.hits.hits.length, 50);
  const second = (await client.search(documentsPage('logs-2024', 50))).body;
  assert.deepEqual(second.hits.hits.map((hit) => hit._id), ['log-050', 'log-051', 'log-052']);
  const past = (await client.search(documentsPage('logs-2024', 100))).body;
  assert.deepEqual([past.hits.total.value, past.hits.hits.length], [53, 0]);
  // Any size and from, across the recorded pages; 10 hits when the request names no size.
  const across = (await client.search({ index: 'logs-2024', body: { size: 5, from: 48 } })).body;
  assert.deepEqual(across.hits.hits.map((hit) => hit._id), ['log-048', 'log-049', 'log-050', 'log-051', 'log-052']);
  assert.equal((await client.search({ index: 'logs-2024', body: {} })).body.hits.hits.length, 10);
  const orders = (await client.search(documentsPage('orders', 0))).body;
  assert.equal(orders.hits.hits.length, orders.hits.total.value);

  const account = (await client.security.authinfo()).body;
  for (const role of account.roles) {
    const definition = (await client.security.getRole({ role })).body;
    assert.ok(Array.isArray(definition[role].index_permissions), role);
  }
  await client.close();
}

typeCheck(typed, fixtures, peer);
const fake = spawn(fakeExecutable, [fixtures], { stdio: ['pipe', 'pipe', 'inherit'] });
const [line] = await Promise.race([
  once(createInterface({ input: fake.stdout }), 'line'),
  once(fake, 'exit').then(() => { throw new Error('the fake exited before it listened'); }),
]);
try {
  await readWithClient(Number(/^port (\d+)$/.exec(line)[1]));
  console.log('the official client read every recorded answer');
} finally {
  fake.stdin.end();
}
