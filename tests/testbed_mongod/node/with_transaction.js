// The official Node.js driver's session.withTransaction against
// testbed-mongod, unchanged: a commit across two databases that nobody else
// sees before it lands as one applyOps entry, a callback that throws and
// leaves nothing, and a transaction a plain write got in the way of, which
// the driver runs again.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const [binary, modules] = process.argv.slice(2);
const { MongoClient } = require(require.resolve('mongodb', { paths: [modules] }));

function startServer() {
  return new Promise((resolve, reject) => {
    const proc = spawn(binary, ['--port', '0', '--noop-interval-secs', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve({ proc, port: Number(m[1]) });
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`testbed-mongod exited with ${code} before listening`)));
  });
}

async function main() {
  const server = await startServer();
  const uri = `mongodb://127.0.0.1:${server.port}/?replicaSet=rs0&serverSelectionTimeoutMS=5000`;
  const client = new MongoClient(uri);
  const other = new MongoClient(uri);
  try {
    await client.connect();
    await other.connect();
    const people = client.db('shop').collection('people');
    const seenPeople = other.db('shop').collection('people');
    const oplog = other.db('local').collection('oplog.rs');
    const newEntries = async (after) => oplog.find({ ts: { $gt: after } }).toArray();
    await people.insertOne({ _id: 1, n: 1 });
    const session = client.startSession();

    // Committed: invisible to others until then, one applyOps entry after.
    let before = (await oplog.find().sort({ $natural: -1 }).limit(1).next()).ts;
    let calls = 0;
    await session.withTransaction(async () => {
      calls++;
      await people.insertOne({ _id: 2 }, { session });
      await people.updateOne({ _id: 1 }, { $inc: { n: 1 } }, { session });
      await client.db('audit').collection('log').insertOne({ _id: 'x' }, { session });
      assert.deepEqual(await people.find({}, { session }).toArray(), [{ _id: 1, n: 2 }, { _id: 2 }]);
      assert.deepEqual(await seenPeople.find().toArray(), [{ _id: 1, n: 1 }]);
      assert.deepEqual(await other.db('audit').collection('log').find().toArray(), []);
    });
    assert.equal(calls, 1);
    assert.deepEqual(await seenPeople.find().toArray(), [{ _id: 1, n: 2 }, { _id: 2 }]);
    let entries = await newEntries(before);
    assert.equal(entries.length, 1);
    assert.equal(entries[0].ns, 'admin.$cmd');
    assert.deepEqual(entries[0].o.applyOps.map((op) => `${op.op} ${op.ns}`),
                     ['i shop.people', 'u shop.people', 'c audit.$cmd', 'i audit.log']);
    assert.ok(entries[0].lsid && entries[0].txnNumber !== undefined);

    // A callback that throws: the driver aborts, nothing is written.
    before = entries[0].ts;
    await assert.rejects(session.withTransaction(async () => {
      await people.insertOne({ _id: 3 }, { session });
      throw new Error('given up');
    }), /given up/);
    assert.deepEqual(await newEntries(before), []);
    assert.equal(await seenPeople.countDocuments({ _id: 3 }), 0);

    // A plain write to a document the transaction holds wins; the driver
    // runs the transaction again on top of it.
    calls = 0;
    await session.withTransaction(async () => {
      await people.updateOne({ _id: 1 }, { $inc: { n: 100 } }, { session });
      if (calls++ === 0) await seenPeople.updateOne({ _id: 1 }, { $set: { n: 50 } });
    });
    assert.equal(calls, 2);
    assert.deepEqual(await seenPeople.findOne({ _id: 1 }), { _id: 1, n: 150 });
    await session.endSession();
  } finally {
    await client.close();
    await other.close();
    server.proc.removeAllListeners('exit');
    server.proc.kill('SIGTERM');
  }
}

main().then(() => console.log('node driver: ok'), (err) => {
  console.error(err);
  process.exitCode = 1;
});
