// The official OpenSearch client against the recorded cluster: it must read every fixture
// our engine reads, through the same routes, and each fixture must type-check as the
// client's declared response body.
//
//   node peer_check.mjs FAKE_EXECUTABLE FIXTURES_DIR   (TAVOLK_OPENSEARCH_PEER: see install)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { typeCheck } from './type_check.mjs';

const [fakeExecutable, fixtures] = process.argv.slice(2);
const peer = process.env.TAVOLK_OPENSEARCH_PEER;
if (!peer) {
  console.log('TAVOLK_OPENSEARCH_PEER is not set: run engines/opensearch/tests/peer/install');
  process.exit(77);
}
const require = createRequire(path.join(peer, 'package.json'));
const { Client } = require('@opensearch-project/opensearch');

// Each fixture with the client's type for it.
const typed = {
  'root.json': 'Info_ResponseBody',
  'cluster_health.json': 'Cluster_Health_ResponseBody',
  'cat_indices.json': 'Cat_Indices_ResponseBody',
  'cat_shards.json': 'Cat_Shards_ResponseBody',
  'cat_nodes.json': 'Cat_Nodes_ResponseBody',
  'mapping.json': 'Indices_GetMapping_ResponseBody',
  'search.json': 'Search_ResponseBody',
  'authinfo.json': 'Security_Authinfo_ResponseBody',
  'role_own_index.json': 'Security_GetRole_ResponseBody',
  'role_all_access.json': 'Security_GetRole_ResponseBody',
};

async function startFake() {
  const child = spawn(fakeExecutable, [fixtures], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    new Promise((resolve) => lines.once('line', (text) => resolve([text]))),
    new Promise((_, reject) => child.once('exit', () => reject(new Error('the fake exited')))),
  ]);
  return { child, port: Number(line) };
}

async function readWithClient(port) {
  const client = new Client({ node: `http://127.0.0.1:${port}`, requestTimeout: 10000 });
  const info = (await client.info()).body;
  assert.equal(info.version.distribution, 'opensearch');
  assert.equal(info.version.number, '3.1.0');

  const health = (await client.cluster.health({ timeout: '5s' })).body;
  assert.equal(health.status, 'yellow');
  assert.equal(health.unassigned_shards, 2);

  const indices = (await client.cat.indices({
    format: 'json', h: ['index', 'health', 'status', 'docs.count', 'store.size', 'pri', 'rep'],
    bytes: 'b', s: ['index'], expand_wildcards: 'open',
  })).body;
  assert.deepEqual(indices.map((line) => line.index), ['.opendistro_security', 'logs-2024', 'orders']);

  const shards = (await client.cat.shards({ index: 'logs-2024', format: 'json', bytes: 'b' })).body;
  assert.equal(shards[1].state, 'UNASSIGNED');

  const nodes = (await client.cat.nodes({ format: 'json' })).body;
  assert.equal(nodes[0]['node.role'], 'dimr');

  const mapping = (await client.indices.getMapping({ index: 'logs-2024' })).body;
  assert.equal(mapping['logs-2024'].mappings.properties.message.fields.raw.type, 'keyword');

  const search = (await client.search({
    index: 'logs-2024',
    cancel_after_time_interval: '8s', allow_partial_search_results: false, request_cache: false,
    search_pipeline: '_none',
    body: { sort: ['_doc'], size: 50, from: 0, query: { match_all: {} }, timeout: '5s',
      terminate_after: 10000, track_total_hits: 10000 },
  })).body;
  assert.equal(search.hits.total.value, 2);
  assert.deepEqual(search.hits.hits.map((hit) => hit._id), ['a1', 'a2']);

  const account = (await client.security.authinfo()).body;
  assert.deepEqual(account.roles, ['own_index', 'all_access']);
  for (const role of account.roles) {
    const definition = (await client.security.getRole({ role })).body;
    assert.ok(Array.isArray(definition[role].index_permissions), role);
  }
  await client.close();
}

typeCheck(typed, fixtures, peer);
const { child, port } = await startFake();
try {
  await readWithClient(port);
  console.log('the official client read every recorded answer');
} finally {
  child.stdin.end();
}
