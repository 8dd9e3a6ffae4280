// Checks the fake MongoDB server with the official Node.js driver: a ping, a find read in
// several batches, an aggregate, a count, and a sign-in with a wrong password. Usage:
//   node check.mjs PATH/TO/tavolk-fake-mongodb
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { MongoClient } from 'mongodb';

const fake = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: fake.stdout });
const [first] = await once(lines, 'line');
const port = Number(/^port (\d+)$/.exec(first)[1]);

function client(password) {
  return new MongoClient(`mongodb://127.0.0.1:${port}/`, {
    directConnection: true,
    auth: { username: 'tavolk', password },
    authSource: 'admin',
    serverSelectionTimeoutMS: 10000,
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

const good = client('peer-secret');
try {
  await check('ping', async () => {
    const reply = await good.db('shop').command({ ping: 1 });
    assert.equal(reply.ok, 1);
  });
  await check('find in batches of 50', async () => {
    const documents = await good.db('shop').collection('items').find({}, { batchSize: 50 }).toArray();
    assert.equal(documents.length, 120);
    assert.deepEqual(documents.map((d) => d._id), [...Array(120).keys()]);
    assert.equal(documents[119].name, 'item 119');
  });
  await check('aggregate with $limit', async () => {
    const documents = await good
      .db('shop')
      .collection('items')
      .aggregate([{ $match: {} }, { $limit: 30 }], { batchSize: 10 })
      .toArray();
    assert.equal(documents.length, 30);
    assert.equal(documents[29]._id, 29);
  });
  await check('count', async () => {
    const reply = await good.db('shop').command({ count: 'items' });
    assert.equal(reply.n, 120);
  });
} finally {
  await good.close();
}

await check('sign-in with a wrong password fails', async () => {
  const bad = client('wrong-password');
  try {
    await assert.rejects(bad.connect(), /Authentication failed/);
  } finally {
    await bad.close();
  }
});

fake.stdin.end();
await once(fake, 'exit');
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
