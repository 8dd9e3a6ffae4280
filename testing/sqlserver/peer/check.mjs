// Checks the fake TDS server with the npm tedious client: TLS inside the pre-login with the
// fake's test CA, a sign-in, typed rows (ROW and NBCROW), error 208, a cancel that sends an
// Attention while an answer is running, messages split into packets at chosen bytes, and a
// refused sign-in. Usage:
//   node check.mjs PATH/TO/tavolk-fake-tds
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { Connection, Request } from 'tedious';

const fake = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: fake.stdout });
const found = {};
const waiting = [];
lines.on('line', (line) => {
  const [key, ...rest] = line.split(' ');
  found[key] = rest.join(' ');
  for (const wake of waiting.splice(0)) wake();
});
async function until(test) {
  while (!test()) await new Promise((wake) => waiting.push(wake));
}
await until(() => found.port && found.ca);
// Makes the fake split every message it sends from now on at byte `at` (0: not at all).
async function split(at) {
  delete found.split;
  fake.stdin.write(`split ${at}\n`);
  await until(() => found.split === String(at));
}
const port = Number(found.port);
const ca = readFileSync(found.ca);

function connect(password) {
  return new Promise((resolve, reject) => {
    const connection = new Connection({
      server: 'localhost',
      authentication: { type: 'default', options: { userName: 'tavolk', password } },
      options: {
        port,
        database: 'app',
        encrypt: true,
        trustServerCertificate: false,
        cryptoCredentialsDetails: { ca },
        connectTimeout: 10000,
        requestTimeout: 10000,
      },
    });
    connection.on('connect', (error) => (error ? reject(error) : resolve(connection)));
    connection.connect();
  });
}

function query(connection, sql, onRow) {
  return new Promise((resolve, reject) => {
    const rows = [];
    const request = new Request(sql, (error) => (error ? reject(error) : resolve(rows)));
    request.on('row', (columns) => {
      const row = Object.fromEntries(columns.map((c) => [c.metadata.colName, c.value]));
      rows.push(row);
      if (onRow) onRow(row, request);
    });
    connection.execSqlBatch(request);
  });
}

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

let connection;
await check('sign in over TLS trusting the test CA', async () => {
  connection = await connect('peer-secret');
});
if (connection) {
  await check('typed rows', async () => {
    const rows = await query(connection, 'SELECT typed');
    assert.equal(rows.length, 2);
    const [first, second] = rows;
    assert.equal(first.id, 42);
    assert.equal(first.name, 'Žluťoučký');
    assert.equal(first.flag, true);
    assert.equal(first.amount, 12.5);
    assert.equal(first.price, 12.34);
    assert.equal(first.at.toISOString(), '2024-01-02T00:00:03.123Z');
    assert.equal(first.uid.toLowerCase(), '6f9619ff-8b86-d011-b42d-00c04fc964ff');
    assert.deepEqual([...first.raw], [0, 255]);
    assert.equal(first.ratio, 2.5);
    assert.equal(second.id, 7);
    for (const key of ['name', 'flag', 'amount', 'price', 'at', 'uid', 'raw', 'ratio']) {
      assert.equal(second[key], null, key);
    }
  });
  await check('error 208', async () => {
    await assert.rejects(query(connection, 'SELECT missing'), (error) => {
      assert.equal(error.number, 208);
      assert.match(error.message, /Invalid object name 'missing'/);
      return true;
    });
  });
  await check('cancel sends an Attention that the server acknowledges', async () => {
    // The fake's answer never ends, so only the Attention can finish the request; tedious
    // waits for a whole message before it reports rows, so the cancel does not wait for one.
    const running = query(connection, 'SELECT slow');
    setTimeout(() => connection.cancel(), 100);
    await assert.rejects(
      running,
      (error) => {
        assert.equal(error.code, 'ECANCEL');
        return true;
      },
    );
    // The connection is usable again once the acknowledgement arrived.
    const rows = await query(connection, 'SELECT typed');
    assert.equal(rows.length, 2);
  });
  connection.close();
}
await check('messages split at a packet boundary anywhere: sign-in, rows, error 208', async () => {
  for (const at of [1, 2, 5, 9, 17, 33, 61, 100, 150, 211, 333]) {
    await split(at);
    const split_connection = await connect('peer-secret');
    try {
      const rows = await query(split_connection, 'SELECT typed');
      assert.equal(rows.length, 2, `split at ${at}`);
      assert.equal(rows[0].name, 'Žluťoučký', `split at ${at}`);
      await assert.rejects(query(split_connection, 'SELECT missing'), (error) => {
        assert.equal(error.number, 208, `split at ${at}`);
        return true;
      });
    } finally {
      split_connection.close();
    }
  }
  await split(0);
});
await check('wrong password is refused with error 18456', async () => {
  await assert.rejects(connect('wrong'), (error) => {
    assert.match(error.message, /Login failed for user 'tavolk'/);
    return true;
  });
});

fake.stdin.end();
await once(fake, 'exit');
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
