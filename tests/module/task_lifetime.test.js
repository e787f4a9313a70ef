'use strict';
// How long a task object lives: dropped by JavaScript while its task runs,
// waited for more than once, restarted from its own listener, with callbacks
// that throw, and in a process that leaves while its task runs; and what the
// host may do to a running task (under the ASan build a fault fails a test).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const quorlen = require('quorlen');
const { startStandin, optionFor, tempDir, writeFile, hashTree, startPeer, run } =
  require('./support.js');

const gc = () => {
  if (typeof global.gc !== 'function') throw new Error('run node with --expose-gc');
  global.gc();
};
const turn = () => new Promise((r) => setImmediate(r));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function runFixture(name, args) {
  const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', name), ...args],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '', stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// An API server that answers every request, after `delayMs`, with one reply
// holding what each step of a download reads; a relay that nobody serves then
// holds the transfer until it is cancelled.
const assignedKey = 'k'.repeat(64);
async function slowApi(t, delayMs, extra = {}) {
  const requests = [];
  const reply = JSON.stringify({
    device_id: 'device-assigned-by-the-reply-0123456789', password: 'pw', access_token: 'token',
    expires_in: 3600, key: assignedKey, mode: 'upload', server: 'http://127.0.0.1:1/',
    expires_time: 100, ...extra });
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    req.resume();
    setTimeout(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(reply);
    }, delayMs);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => { server.closeAllConnections(); server.close(); });
  return { api: `http://127.0.0.1:${server.address().port}/api/`, requests };
}

test('the key and the other values read while the worker assigns them are old or new, whole',
     async (t) => {
  const api = await slowApi(t, 0);
  quorlen.setApiKey('standin-key');
  const option = new quorlen.TaskOption();
  option.setValue(0, api.api);
  const auth = new quorlen.AuthToken('', '');
  // Each run assigns the key once; many runs make a read that meets it certain.
  for (let round = 0; round < 40; ++round) {
    const task = new quorlen.TaskObject('download', 'short', '');
    task.setOption(option);
    task.setAuth(auth);
    const ended = new Promise((resolve) => task.wait(resolve));
    task.start();
    const seen = new Set();
    // Reads on the loop thread; the server's replies go out between the turns.
    for (let turns = 0; task.isRunning() && turns < 2000; ++turns) {
      for (let i = 0; i < 200; ++i) {
        seen.add(task.value(0));
        task.value(2);
        task.value(13);
        task.value(1);
      }
      if (seen.has(assignedKey)) task.cancel();
      await turn();
    }
    task.cancel();
    await ended;
    for (const key of seen) assert.ok(key === 'short' || key === assignedKey, key);
    assert.equal(task.value(0), assignedKey);
  }
});

test('credentials and an option given while the task runs wait for its end; the run keeps its own',
     async (t) => {
  for (const kind of ['download', 'download_linksharing']) {
    const api = await slowApi(t, 300, kind === 'download' ? {} : { is_link_sharing: true });
    quorlen.setApiKey('standin-key');
    const collected = [];
    const registry = new FinalizationRegistry((what) => collected.push(what));
    const task = new quorlen.TaskObject(kind, 'short', '');
    (() => {
      const option = new quorlen.TaskOption();
      option.setValue(0, api.api);
      const auth = new quorlen.AuthToken('', '');
      task.setOption(option);
      task.setAuth(auth);
      registry.register(option, 'first option');
      registry.register(auth, 'first auth');
    })();
    const events = [];
    task.setListener((state, detail) => events.push([state, detail]));
    task.start();
    while (api.requests.length === 0) await sleep(10);
    // The first reply is still held: the worker uses the first record and option.
    const other = new quorlen.TaskOption();
    other.setValue(0, 'http://127.0.0.1:1/api/');
    task.setOption(other);
    task.setAuth(new quorlen.AuthToken('', ''));
    for (let i = 0; i < 10; ++i) { gc(); await sleep(20); }
    assert.deepEqual(collected, [], `${kind}: nothing the running task uses is collected`);
    while (api.requests.length < 3 && task.isRunning()) await sleep(10);
    task.cancel();
    await new Promise((resolve) => task.wait(resolve));
    assert.equal(events[events.length - 1]?.[0], 1, kind);
    // The next run takes the later ones, and the first ones may go.
    for (let i = 0; i < 50 && collected.length < 2; ++i) { gc(); await sleep(20); }
    assert.deepEqual(collected.sort(), ['first auth', 'first option'], kind);
  }
});

test('a task restarted from its own listener on FINISHED lives until the new run has ended',
     async (t) => {
  // Slow replies: each run lasts long enough for a process that no longer
  // waits for it to leave first.
  const api = await slowApi(t, 50);
  // Nothing holds the task but the module: the process waits for the sixth
  // run. (A restart from an event delivered before the end was seen was kept
  // even before; six runs make one from the end's own delivery certain.)
  const r = await runFixture('restart_from_listener.js', [api.api, '6']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'finished 6');
});

test('a task object dropped while its transfer runs lives until the task has ended', async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  writeFile(path.join(dir, 'send', 'a.bin'), 3 * 1024 * 1024, 1);
  quorlen.setApiKey('standin-key');
  // The host keeps the option and the credentials, as it must; not the task.
  const option = optionFor(standin);
  const auth = new quorlen.AuthToken('', '');
  const events = [];
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  (() => {
    const task = new quorlen.TaskObject('upload', [path.join(dir, 'send')], 0, '', undefined);
    task.setOption(option);
    task.setAuth(auth);
    task.setListener((state, detail, value) => events.push({ state, detail, value }));
    task.start();
    registry.register(task, 'upload');
  })();
  let key;
  while (!(key = events.find((e) => e.detail === 12)?.value)) await sleep(10);
  for (let i = 0; i < 5; ++i) { gc(); await turn(); }
  assert.equal(collected, false, 'a running task object is not collected');

  const download = startPeer(['download', '--api', standin.api, '--key', key,
                              '--folder', path.join(dir, 'recv')]);
  t.after(() => download.child.kill());
  assert.deepEqual(await download.exited, { code: 0, signal: null }, download.stderr());
  while (!events.some((e) => e.state === 1)) { gc(); await sleep(10); }
  assert.deepEqual(events.filter((e) => e.state === 1).map((e) => e.detail), [1]);
  assert.deepEqual(hashTree(path.join(dir, 'recv', 'send')), hashTree(path.join(dir, 'send')));

  // Once the task has ended, the object may go.
  for (let i = 0; i < 100 && !collected; ++i) { gc(); await sleep(20); }
  assert.equal(collected, true, 'an ended task object is collected');
});

test('the credentials and the option given to a task live as long as its task object', async (t) => {
  const standin = await startStandin(t);
  quorlen.setApiKey('standin-key');
  const collected = [];
  const registry = new FinalizationRegistry((what) => collected.push(what));
  const task = new quorlen.TaskObject('push_listener', true);
  // The host drops both at once.
  (() => {
    const option = optionFor(standin);
    const auth = new quorlen.AuthToken('', '');
    task.setOption(option);
    task.setAuth(auth);
    registry.register(option, 'option');
    registry.register(auth, 'auth');
  })();
  const events = [];
  task.setListener((state, detail) => events.push([state, detail]));
  task.start();
  for (let i = 0; i < 20; ++i) { gc(); await sleep(25); }
  assert.deepEqual(collected, [], 'nothing the running task uses is collected');
  task.cancel();
  await new Promise((resolve) => task.wait(resolve));
  assert.deepEqual(events[events.length - 1], [1, 2], 'the listener ended by cancel');
});

test('a second wait before the first has called back is queued behind it', { timeout: 20000 }, async (t) => {
  const standin = await startStandin(t);
  quorlen.setApiKey('standin-key');
  const task = new quorlen.TaskObject('nearby_publish');
  const calls = [];
  const option = optionFor(standin);
  const auth = new quorlen.AuthToken('', '');
  task.setOption(option);
  task.setAuth(auth);
  task.start();
  const done = new Promise((resolve) => {
    task.wait(() => {
      calls.push('first');
      task.wait(() => { calls.push('third'); resolve(); });
    });
    task.wait(() => calls.push('second'));
  });
  await done;
  await sleep(50);
  assert.deepEqual(calls, ['first', 'second', 'third']);
  assert.equal(task.isRunning(), false);
  // The task object runs again afterwards, and is waited for again.
  const again = await run(task, { option, auth });
  assert.equal(again.events[again.events.length - 1].detail, 1);
});

test('a listener replaced while its task runs: the newest one gets the events that follow',
     async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  writeFile(path.join(dir, 'send', 'a.bin'), 8 * 1024 * 1024, 1);
  quorlen.setApiKey('standin-key');
  const upload = startPeer(['upload', '--api', standin.api, '--mode', '0', path.join(dir, 'send')]);
  t.after(() => upload.child.kill());
  const key = (await upload.waitFor((l) => l.detail === 12)).value;

  const option = optionFor(standin, { 12: path.join(dir, 'recv') });
  const task = new quorlen.TaskObject('download', key, '');
  task.setOption(option);
  const finished = [];
  let replaced = 0;
  // Every event and every loop turn hands the task a new listener.
  const fresh = () => (state, detail) => {
    if (state === 1) finished.push(detail);
    task.setListener(fresh());
  };
  task.setListener(fresh());
  task.start();
  const ended = new Promise((resolve) => task.wait(resolve));
  let running = true;
  ended.then(() => { running = false; });
  while (running) {
    task.setListener(fresh());
    ++replaced;
    await turn();
  }
  assert.ok(replaced > 10, `${replaced} replacements`);
  assert.deepEqual(finished, [1]);
  assert.deepEqual(hashTree(path.join(dir, 'recv', 'send')), hashTree(path.join(dir, 'send')));

  // A first listener given while the task runs hears the next run.
  const other = new quorlen.TaskObject('nearby_publish');
  other.setOption(option);
  other.start();
  const heard = [];
  other.setListener((state, detail) => heard.push([state, detail]));
  await new Promise((resolve) => other.wait(resolve));
  heard.length = 0;
  other.start();
  await new Promise((resolve) => other.wait(resolve));
  assert.equal(heard[heard.length - 1]?.[0], 1, JSON.stringify(heard));
});

test('listener and wait callbacks that throw: later events and callbacks still arrive', async (t) => {
  const standin = await startStandin(t);
  const r = await runFixture('throwing_callbacks.js', [standin.api]);
  assert.equal(r.code, 0, r.stderr);
  const seen = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.deepEqual(seen.events[seen.events.length - 1], [1, 1], 'FINISHED still arrives');
  assert.ok(seen.events.length >= 2);
  assert.deepEqual(seen.waits, ['first', 'second']);
  assert.equal(seen.thrown, seen.events.length + 1, 'every throw reached the host');
});

test('a listener and a wait callback that are no functions throw TypeErrors the host can catch',
     async (t) => {
  const standin = await startStandin(t);
  const r = await runFixture('throwing_callbacks.js', [standin.api, 'values']);
  assert.equal(r.code, 0, r.stderr);
  const seen = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.deepEqual(seen.waits, ['second'], 'the wait queued behind still calls back');
  // At least one event (FINISHED) and the wait.
  assert.ok(seen.notFunctions >= 2, `${seen.notFunctions} TypeErrors`);
});

test('a process that leaves while its task runs neither crashes nor hangs', async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  const file = path.join(dir, 'a.bin');
  writeFile(file, 100000, 1);
  const cases = [['exit', 3, null], ['throw', 1, null], ['signal', null, 'SIGTERM']];
  for (const [how, code, signal] of cases) {
    const started = Date.now();
    const r = await runFixture('exit_while_running.js', [standin.api, file, how]);
    assert.match(r.stdout, /running/, `${how}: ${r.stderr}`);
    assert.deepEqual([r.code, r.signal], [code, signal], `${how}: ${r.stderr}`);
    assert.ok(Date.now() - started < 20000, `${how} took ${Date.now() - started} ms`);
  }
});

test('a process that leaves while a file listing waits undelivered ends as it asked', async (t) => {
  const dir = tempDir(t);
  for (const [how, code] of [['exit', 3], ['throw', 1]]) {
    const r = await runFixture('exit_with_listing.js', [dir, how]);
    assert.match(r.stdout, /leaving/, `${how}: ${r.stderr}`);
    assert.doesNotMatch(r.stdout, /delivered/, how);
    assert.deepEqual([r.code, r.signal], [code, null], `${how}: ${r.stderr}`);
  }
});
