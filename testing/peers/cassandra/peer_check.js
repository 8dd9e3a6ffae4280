'use strict';
// The official Node.js driver (protocol v4, metadata sync off) against the fake CQL server:
// it connects (plain, with PasswordAuthenticator, over TLS with the test CA), pages through
// 300 rows, decodes a row of every type and a row of nulls, and reads an ERROR frame. Then
// the golden byte vectors of the engine's decoder tests are re-encoded by the driver and
// compared with the committed file.
//   node peer_check.js PEER_SERVER_BINARY GOLDEN_JSON
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let cassandra;
try {
  cassandra = require('cassandra-driver');
} catch (e) {
  console.error('cassandra-driver is not installed in testing/peers/cassandra: run scripts/setup');
  process.exit(1);
}
const { types } = cassandra;

const [serverBinary, goldenFile] = process.argv.slice(2);

function startServer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBinary, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('fake server did not start')), 10000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /port (\d+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error('fake server ended with ' + code)));
  });
}

function client(port, extra = {}) {
  return new cassandra.Client({
    contactPoints: ['127.0.0.1'],
    localDataCenter: 'dc1',
    protocolOptions: { port, maxVersion: 4 },
    isMetadataSyncEnabled: false,
    pooling: { warmup: false },
    socketOptions: { connectTimeout: 5000, readTimeout: 5000 },
    ...extra,
  });
}

async function pagesAndTypes(c) {
  const seen = [];
  let pageState;
  let pages = 0;
  do {
    const result = await c.execute('SELECT k FROM ks.numbers', [], { prepare: false, fetchSize: 128, pageState });
    result.rows.forEach((row) => seen.push(row.k));
    pageState = result.pageState;
    pages += 1;
  } while (pageState);
  assert.equal(pages, 3);
  assert.deepEqual(seen, Array.from({ length: 300 }, (_, i) => i));

  const all = await c.execute('SELECT * FROM ks.everything', [], { prepare: false });
  assert.equal(all.rows.length, 2);
  const r = all.rows[0];
  assert.equal(r.ascii, 'plain');
  assert.equal(r.bigint.toString(), '-2');
  assert.deepEqual(r.blob, Buffer.from([0x00, 0xff]));
  assert.equal(r.boolean, true);
  assert.equal(r.counter.toString(), '42');
  assert.equal(r.decimal.toString(), '1.5');
  assert.equal(r.double, 0.1);
  assert.equal(r.float, 0.5);
  assert.equal(r.int, -1);
  assert.equal(r.timestamp.toISOString(), '2024-03-01T13:05:09.042Z');
  assert.equal(r.uuid.toString(), '123e4567-e89b-12d3-a456-426614174000');
  assert.equal(r.text, "it's");
  assert.equal(r.varint.toString(), '-129');
  assert.equal(r.timeuuid.toString(), '50554d6e-29bb-11e5-b345-feff819cdc9f');
  assert.equal(r.inet.toString(), '10.1.2.3');
  assert.equal(r.date.toString(), '2024-03-01');
  assert.equal(r.time.toString(), '13:05:09.000000042');
  assert.equal(r.smallint, 300);
  assert.equal(r.tinyint, -5);
  assert.ok(r.duration.equals(new types.Duration(1, 2, types.Long.fromNumber(3))));
  assert.deepEqual(r.list, ['a', 'b']);
  assert.deepEqual(r.set, [1, 2]);
  assert.deepEqual(r.map, { 1: 'x' });
  assert.deepEqual({ ...r.udt }, { name: 'Ann', age: 30 });
  assert.deepEqual(r.tuple.values(), [7, 'z']);
  assert.deepEqual(Array.from(r.vector), [1, 2.5, -3]);
  for (const value of Object.values(all.rows[1])) assert.equal(value, null);

  await assert.rejects(c.execute('SELECT nothing', [], { prepare: false }),
    (e) => e instanceof cassandra.errors.ResponseError && /unconfigured table/.test(e.message));
}

async function withServer(args, body) {
  const { child, port } = await startServer(args);
  try {
    await body(port);
  } finally {
    child.stdin.end();
    child.kill();
  }
}

async function main() {
  await withServer([], async (port) => {
    const c = client(port);
    await c.connect();
    await pagesAndTypes(c);
    await c.shutdown();
  });

  await withServer(['--account', 'ann:s3cret'], async (port) => {
    const good = client(port, { credentials: { username: 'ann', password: 's3cret' } });
    await good.connect();
    await pagesAndTypes(good);
    await good.shutdown();
    const bad = client(port, { credentials: { username: 'ann', password: 'wrong' } });
    await assert.rejects(bad.connect(), (e) => /Provided username ann and\/or password are incorrect/
      .test(JSON.stringify(e.innerErrors ? Object.values(e.innerErrors).map((x) => x.message) : e.message)));
    await bad.shutdown();
  });

  const certs = fs.mkdtempSync(path.join(os.tmpdir(), 'tavolk-cql-peer-'));
  try {
    await withServer(['--tls', certs], async (port) => {
      const c = client(port, { sslOptions: { ca: [fs.readFileSync(path.join(certs, 'ca.pem'))] } });
      await c.connect();
      await pagesAndTypes(c);
      await c.shutdown();
    });
  } finally {
    fs.rmSync(certs, { recursive: true, force: true });
  }

  const { encodeAll } = require('./golden_cases');
  assert.deepEqual(JSON.parse(fs.readFileSync(goldenFile, 'utf8')), encodeAll());
  console.log('cassandra-driver agrees with the fake CQL server');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
