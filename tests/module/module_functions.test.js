'use strict';
// The module's functions: argument checks, state names, the engine settings
// as the stand-in sees them, and the module event queue (log lines,
// analytics, file listings).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const quorlen = require('quorlen');
const { startStandin, optionFor, run, finishedOf, tempDir, writeFile } = require('./support.js');

const headerOf = (request, name) => (request.headers.find(([k]) => k === name) || [])[1];

test('module functions refuse too few arguments with a TypeError', () => {
  const cases = [
    ['setApiKey', []],
    ['setLocalOsInfo', ['10.0']],
    ['setLocalAppInfo', ['app']],
    ['setLocalLocation', [1]],
    ['stateToString', []],
    ['detailedStateToString', []],
    ['getAllFilePaths', [[]]],
  ];
  for (const [name, args] of cases) {
    assert.throws(() => quorlen[name](...args),
                  { name: 'TypeError', message: 'Wrong number of arguments' }, name);
  }
  // The functions without a count check take any number.
  quorlen.setDebugCallback();
  quorlen.setAnalyticsCallback();
  quorlen.setDebugCallback(() => {});
  quorlen.setAnalyticsCallback(() => {});
  assert.equal(quorlen.stateToString(4, 'extra'), 'QUORLEN_STATE_TRANSFERRING');
});

test('state names over their ranges and outside them', () => {
  const states = ['UNKNOWN', 'FINISHED', 'ERROR', 'PREPARING', 'TRANSFERRING', 'NOTIFICATION'];
  states.forEach((name, i) => assert.equal(quorlen.stateToString(i), `QUORLEN_STATE_${name}`));
  const detailed = new Set();
  for (let i = 0; i < 50; ++i) {
    const name = quorlen.detailedStateToString(i);
    assert.match(name, /^QUORLEN_DETAILED_STATE_[A-Z_]+$/);
    detailed.add(name);
  }
  assert.equal(detailed.size, 50);
  assert.equal(quorlen.detailedStateToString(17), 'QUORLEN_DETAILED_STATE_TRANSFERRING_ACTIVE');
  assert.equal(quorlen.detailedStateToString('48'), 'QUORLEN_DETAILED_STATE_NOTIFICATION_UPDATE_MYKEY');
  for (const outside of [6, -1, 2 ** 31, 1000]) assert.equal(quorlen.stateToString(outside), '');
  for (const outside of [50, -1, -50, 2 ** 31]) {
    assert.equal(quorlen.detailedStateToString(outside), '', String(outside));
  }
});

test('the API key, the application and the location reach the stand-in as given', async (t) => {
  const standin = await startStandin(t);
  const cases = [[12345, '12345'], [undefined, 'undefined'], ['standin-key', 'standin-key']];
  for (const [given, sent] of cases) {
    await standin.control('DELETE', 'requests');
    quorlen.setApiKey(given);
    quorlen.setLocalLocation('37.5', '-122.25');
    await run(new quorlen.TaskObject('nearby_publish'),
              { option: optionFor(standin), auth: new quorlen.AuthToken('', '') });
    const requests = await standin.control('GET', 'requests');
    assert.ok(requests.length > 0);
    for (const r of requests) assert.equal(headerOf(r, 'Quorlen-Key'), sent);
    const publish = requests.find((r) => r.path.endsWith('/device/nearby/publish'));
    if (sent === 'standin-key') {
      const body = JSON.parse(publish.body);
      assert.equal(body.latitude, 37.5);
      assert.equal(body.longitude, -122.25);
    }
  }
});

test('log lines from several tasks at once arrive each once', async (t) => {
  const standin = await startStandin(t);
  quorlen.setApiKey('standin-key');
  const lines = [];
  quorlen.setDebugCallback((level, text) => lines.push({ level, text }));
  t.after(() => quorlen.setDebugCallback(() => {}));
  const keys = ['111111', '222222', '333333', '444444', '555555', '666666'];
  await Promise.all(keys.map((key) => run(new quorlen.TaskObject('query_keyinfo', key),
    { option: optionFor(standin), auth: new quorlen.AuthToken('', '') })));
  for (const key of keys) {
    const requests = lines.filter((l) => l.text.startsWith('[REQ]') &&
                                         l.text.includes(`/key/relay/query/${key} `));
    assert.equal(requests.length, 1, key);
  }
  assert.ok(lines.every((l) => l.level === 0));
});

test('a log text beyond the basic plane arrives unchanged', async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  quorlen.setApiKey('standin-key');
  const lines = [];
  quorlen.setDebugCallback((level, text) => lines.push(text));
  t.after(() => quorlen.setDebugCallback(() => {}));
  // A backslash is an ordinary character here, but a receiver refuses it in
  // a name from the network, and logs the name.
  const name = 'b\\\u{1F600}.txt';
  writeFile(path.join(dir, 'send', name), 10, 1);
  writeFile(path.join(dir, 'send', 'ok.txt'), 10, 2);
  const upload = new quorlen.TaskObject('upload', [path.join(dir, 'send')], 1, '', undefined);
  const auth = new quorlen.AuthToken('', '');
  let key;
  const sent = run(upload, { option: optionFor(standin), auth });
  while (!(key = upload.value(0, ''))) await new Promise((r) => setTimeout(r, 10));
  await run(new quorlen.TaskObject('download', key, ''),
            { option: optionFor(standin, { 12: path.join(dir, 'recv') }), auth: new quorlen.AuthToken('', '') });
  await sent;
  assert.ok(lines.includes(`refused file name: send/${name}\n`),
            lines.filter((l) => l.startsWith('refused')).join());
});

test('analytics values beyond 32 bits arrive as the exact numbers', async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  quorlen.setApiKey('standin-key');
  const events = [];
  quorlen.setAnalyticsCallback((...args) => events.push(args));
  t.after(() => quorlen.setAnalyticsCallback(() => {}));
  const reported = (task, key) => events.filter((e) => e[0] === task && e[2] === key);

  // A cancelled upload of a sparse file of 2^32 - 1 bytes reports that size.
  const big = path.join(dir, 'big.bin');
  fs.writeFileSync(big, '');
  fs.truncateSync(big, 2 ** 32 - 1);
  const task = new quorlen.TaskObject('upload', [big], 1, '', undefined);
  task.setOption(optionFor(standin));
  task.setAuth(new quorlen.AuthToken('', ''));
  task.setListener((state, detail, value) => {
    if (state === 4 && value.sent() > 0) task.cancel();
  });
  task.start();
  await new Promise((resolve) => task.wait(resolve));
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(reported('upload', 'transfer_file_size'),
                   [['upload', 'transfer_cancel', 'transfer_file_size', 2 ** 32 - 1]]);
  assert.deepEqual(reported('upload', 'transfer_file_number'),
                   [['upload', 'transfer_cancel', 'transfer_file_number', 1]]);

  // A download that finds its file of 2^40 + 12345 bytes here already
  // completes at once: far more than 2^31 bytes per second.
  const size = 2 ** 40 + 12345;
  const record = await standin.control('POST', 'keys', {
    mode: 'upload', device_id: 'dev-elsewhere', files: [{ name: 'huge.bin', size }] });
  const received = path.join(dir, 'recv');
  fs.mkdirSync(received);
  fs.writeFileSync(path.join(received, 'huge.bin'), '');
  fs.truncateSync(path.join(received, 'huge.bin'), size);
  const started = Date.now();
  const { events: steps } = await run(new quorlen.TaskObject('download', record.key, received),
    { option: optionFor(standin), auth: new quorlen.AuthToken('', '') });
  const took = Date.now() - started;
  assert.equal(finishedOf(steps), 'QUORLEN_DETAILED_STATE_FINISHED_SUCCESS');
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(reported('recv', 'transfer_file_size'),
                   [['recv', 'transfer_success', 'transfer_file_size', size]]);
  const speeds = reported('recv', 'transfer_file_speed');
  assert.equal(speeds.length, 1);
  const speed = speeds[0][3];
  assert.ok(Number.isSafeInteger(speed) && speed > 2 ** 31, String(speed));
  // The size x 1000 / whole milliseconds of the run, exactly.
  const elapsed = (BigInt(size) * 1000n) / BigInt(speed);
  assert.ok(elapsed >= 1n && elapsed <= BigInt(took), `${elapsed} ms of ${took}`);
  assert.equal((BigInt(size) * 1000n) / elapsed, BigInt(speed));
});

test('getAllFilePaths lists files and folders on a worker', async (t) => {
  const dir = tempDir(t);
  writeFile(path.join(dir, 'folder', 'b.txt'), 20, 1);
  writeFile(path.join(dir, 'folder', 'a é.bin'), 1000, 2);
  const list = (paths) => new Promise((resolve) => {
    quorlen.getAllFilePaths(paths, (...args) => resolve(args));
  });
  assert.deepEqual(await list([]), [], 'an empty list: the callback gets no argument');
  assert.deepEqual(await list([path.join(dir, 'missing')]), []);
  const [files] = await list([path.join(dir, 'folder')]);
  assert.equal(files.length, 2);
  assert.ok(files.every((f) => f.constructor.name === 'KeyFileInfo'));
  assert.deepEqual(files.map((f) => [f.path(), f.size()]),
                   [[path.join(dir, 'folder', 'a é.bin'), 1000],
                    [path.join(dir, 'folder', 'b.txt'), 20]]);
  const mtime = Math.floor(fs.statSync(path.join(dir, 'folder', 'b.txt')).mtimeMs / 1000);
  assert.equal(files[1].time(), mtime);
});

test('a text list that is not an array is a TypeError', () => {
  for (const notAList of ['a', 3, undefined, { length: 2 }]) {
    assert.throws(() => quorlen.getAllFilePaths(notAList, () => {}), TypeError);
  }
});
