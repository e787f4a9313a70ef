'use strict';
// A transfer between two Node processes through the module: the events in
// their order with their values, the thinning of progress events, and the
// received files.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startStandin, tempDir, writeFile, hashTree, startPeer } = require('./support.js');

const PREPARING = 3, TRANSFERRING = 4, FINISHED = 1;
const KEY = 12, FILE_LIST = 15, START_FILE = 20, END_FILE = 21, SUCCESS = 1;
const PROGRESS = new Set([17, 18, 19]);

function checkEvents(lines, sizes) {
  const events = lines.filter((l) => 'state' in l);
  assert.equal(events[0].state, PREPARING);
  const last = events[events.length - 1];
  assert.deepEqual([last.state, last.detail, last.value], [FINISHED, SUCCESS, 0]);
  assert.equal(events.filter((e) => e.state === FINISHED).length, 1);

  const keyAt = events.findIndex((e) => e.detail === KEY);
  const listAt = events.findIndex((e) => e.detail === FILE_LIST);
  assert.ok(keyAt >= 0 && listAt > keyAt, 'the key, then the file list');
  assert.equal(typeof events[keyAt].value, 'string');
  const listed = Object.fromEntries(events[listAt].value.map((f) => [f.name, f.size]));
  assert.deepEqual(listed, sizes);
  assert.ok(events[listAt].value.every((f) => f.sent === 0 || f.sent <= f.size));

  const started = new Set(), ended = new Set(), highest = {};
  let progress = 0;
  for (const e of events.slice(listAt + 1)) {
    if (e.state !== TRANSFERRING) continue;
    const f = e.value;
    assert.ok(f.name in sizes, f.name);
    assert.equal(f.size, sizes[f.name]);
    assert.equal(f.excluded, false);
    assert.ok(f.sent >= (highest[f.name] || 0), 'sent never goes back');
    highest[f.name] = f.sent;
    if (e.detail === START_FILE) started.add(f.name);
    if (e.detail === END_FILE) {
      ended.add(f.name);
      assert.equal(f.sent, f.size);
    }
    if (PROGRESS.has(e.detail)) ++progress;
  }
  assert.deepEqual([...started].sort(), Object.keys(sizes).sort(), 'every file start delivered');
  assert.deepEqual([...ended].sort(), Object.keys(sizes).sort(), 'every file end delivered');
  return { events, progress, key: events[keyAt].value };
}

// At most one progress event per 10 ms: over the time from the first
// transferring event to the last, no more than that many (plus the first).
function checkThinning(events) {
  const moving = events.filter((e) => e.state === TRANSFERRING);
  const spanMs = (moving[moving.length - 1].t - moving[0].t) / 1000;
  const progress = moving.filter((e) => PROGRESS.has(e.detail)).length;
  assert.ok(progress <= Math.floor(spanMs / 10) + 2,
            `${progress} progress events within ${spanMs.toFixed(1)} ms`);
  return progress;
}

for (const [way, mode] of [['direct', 0], ['relay', 1]]) {
  test(`a folder moves between two Node processes (${way})`, async (t) => {
    const standin = await startStandin(t);
    const dir = tempDir(t);
    const send = path.join(dir, 'send', 'album');
    writeFile(path.join(send, 'big.bin'), 24 * 1024 * 1024, 1);
    writeFile(path.join(send, 'sub', 'b é😀.txt'), 10, 2);
    writeFile(path.join(send, 'c.bin'), 70001, 3);
    const sizes = { 'album/big.bin': 24 * 1024 * 1024, 'album/c.bin': 70001,
                    'album/sub/b é😀.txt': 10 };

    const upload = startPeer(['upload', '--api', standin.api, '--mode', String(mode), send]);
    t.after(() => upload.child.kill());
    const keyLine = await upload.waitFor((l) => l.detail === KEY);
    const download = startPeer(['download', '--api', standin.api, '--key', keyLine.value,
                                '--folder', path.join(dir, 'recv')]);
    t.after(() => download.child.kill());
    const [up, down] = await Promise.all([upload.exited, download.exited]);
    assert.deepEqual(down, { code: 0, signal: null }, download.stderr());
    assert.deepEqual(up, { code: 0, signal: null }, upload.stderr());

    for (const side of [upload, download]) {
      const { events, key } = checkEvents(side.lines, sizes);
      assert.equal(key, keyLine.value);
      checkThinning(events);
      const result = side.lines[side.lines.length - 1];
      assert.equal(result.result, 'QUORLEN_DETAILED_STATE_FINISHED_SUCCESS');
      assert.equal(result.key, keyLine.value);
      assert.deepEqual(Object.fromEntries(result.files.map((f) => [f.name, f.size])), sizes);
    }
    assert.deepEqual(hashTree(path.join(dir, 'recv', 'album')), hashTree(send));
  });
}
