'use strict';
// TaskOption, AuthToken, and the values the module refuses: arguments of the
// wrong kind are TypeErrors, never a crash. And the values of queued events,
// which stay as the engine posted them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const quorlen = require('quorlen');
const { startStandin, optionFor, run, finishedOf, tempDir, writeFile } = require('./support.js');

const SUCCESS = 'QUORLEN_DETAILED_STATE_FINISHED_SUCCESS';

test('values of the wrong kind are TypeErrors', () => {
  const task = new quorlen.TaskObject('logout_user');
  const cases = [
    ['setAuth with an object', () => task.setAuth({})],
    ['setAuth with a TaskOption', () => task.setAuth(new quorlen.TaskOption())],
    ['setAuth with a number', () => task.setAuth(5)],
    ['setAuth with nothing', () => task.setAuth()],
    ['setOption with an AuthToken', () => task.setOption(new quorlen.AuthToken())],
    ['setOption with a task', () => task.setOption(task)],
    ['setOption with null', () => task.setOption(null)],
    ['upload paths as a string', () => new quorlen.TaskObject('upload', '/tmp', 0, '', undefined)],
    ['upload thumbnail a plain object', () => new quorlen.TaskObject('upload', [], 0, '', {})],
    ['download_filelist names not an array', () => new quorlen.TaskObject('download_filelist', 'k', 'a')],
    ['query_friend ids not an array', () => new quorlen.TaskObject('query_friend', { 0: 'a' }, false)],
    ['push_key thumbnail an array', () => new quorlen.TaskObject('push_key', 'k', 'd', 'c', [1, 2])],
    ['update_device_picture with a Date', () => new quorlen.TaskObject('update_device_picture', new Date())],
    ['getAllFilePaths with a string', () => quorlen.getAllFilePaths('/tmp', () => {})],
    ['writeContextExtraFiles names not an array', () => quorlen.writeContextExtraFiles('/tmp', 'a', [])],
    ['writeContextExtraFiles values not an array', () => quorlen.writeContextExtraFiles('/tmp', ['a'], 'v')],
  ];
  for (const [name, call] of cases) assert.throws(call, TypeError, name);
  // Methods called on another object are refused by the host.
  assert.throws(() => quorlen.TaskObject.prototype.start.call({}), TypeError);
  assert.throws(() => quorlen.AuthToken.prototype.token.call(new quorlen.TaskOption()), TypeError);
  // A value that is not an object is no bytes at all, as the absent one.
  for (const noBytes of [undefined, null, 'text', 5]) {
    assert.equal(new quorlen.TaskObject('upload', [], 0, '', noBytes).isRunning(), false);
  }
});

test('AuthToken answers what it was made with, and what its tasks obtained', async (t) => {
  const made = new quorlen.AuthToken('device-1', 'secret');
  assert.deepEqual([made.deviceId(), made.devicePassword(), made.userId(), made.token()],
                   ['device-1', 'secret', '', '']);
  const empty = new quorlen.AuthToken('', '');
  assert.deepEqual([empty.deviceId(), empty.devicePassword(), empty.userId(), empty.token()],
                   ['', '', '', '']);
  const bare = quorlen.AuthToken();
  assert.deepEqual([bare.deviceId(), bare.devicePassword()], ['undefined', 'undefined']);
  assert.deepEqual(new quorlen.AuthToken('only-id', '').deviceId(), '', 'both or neither');

  // Read while a task signs in on its own threads: every read is whole.
  const standin = await startStandin(t);
  quorlen.setApiKey('standin-key');
  const auth = new quorlen.AuthToken('', '');
  await run(new quorlen.TaskObject('register_user', 'reader@example.com', 'pw123456'),
            { option: optionFor(standin), auth });
  const reads = new Set();
  const task = new quorlen.TaskObject('login_user', 'reader@example.com', 'pw123456');
  const ended = run(task, { option: optionFor(standin), auth });
  let done = false;
  ended.then(() => { done = true; });
  while (!done) {
    reads.add(`${auth.deviceId()}|${auth.userId()}|${auth.token()}`);
    await new Promise((r) => setImmediate(r));
  }
  assert.equal(auth.userId(), 'reader@example.com');
  for (const read of reads) {
    const [device, user, token] = read.split('|');
    assert.equal(device, auth.deviceId());
    assert.ok(user === '' || user === 'reader@example.com', read);
    assert.ok(token === '' || token.length === auth.token().length, read);
  }
});

test('a text argument without a string form reads as the conversion failure, on both roads', async (t) => {
  const failed = '<string conversion failed>';
  const dir = tempDir(t);
  writeFile(path.join(dir, 'a.bin'), 10, 1);
  const [listed] = await new Promise((resolve) => quorlen.getAllFilePaths([dir], (...a) => resolve(a)));
  const KeyFileInfo = listed[0].constructor;
  const cases = [
    ['a Symbol', Symbol('s')],
    ['a throwing toString', { toString() { throw new Error('no text'); } }],
    ['an object without toString', Object.create(null)],
  ];
  for (const [name, bad] of cases) {
    const token = new quorlen.AuthToken(bad, 'pw');  // narrow text
    assert.deepEqual([token.deviceId(), token.devicePassword()], [failed, 'pw'], name);
    assert.equal(new quorlen.AuthToken('id', bad).devicePassword(), failed, name);
    assert.equal(new KeyFileInfo(bad, 1, 2).path(), failed, name);  // wide text
  }
});

test('TaskOption sets the values of its key table, and no others', async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  writeFile(path.join(dir, 'a.bin'), 100, 1);
  quorlen.setApiKey('standin-key');
  const auth = new quorlen.AuthToken('', '');
  const upload = new quorlen.TaskObject('upload', [path.join(dir, 'a.bin')], 1, '', undefined);
  await run(upload, { option: optionFor(standin), auth });
  const option = quorlen.TaskOption();  // without new
  option.setValue();  // key 0 (the API address) as the text "undefined", replaced next
  option.setValue(0, standin.api);
  option.setValue(12, path.join(dir, 'dossier é'));  // a folder with a non-ASCII name
  option.setValue(6, '30');
  option.setValue(7, 0);
  option.setValue(10, 'user');  // not reachable: changes nothing
  option.setValue(99, 'x');
  const download = new quorlen.TaskObject('download', upload.value(0), '');
  const { events } = await run(download, { option, auth });
  assert.equal(finishedOf(events), SUCCESS, events.map((e) => e.detail).join());
  const files = download.value(1);
  assert.equal(files[0].fullPath(), path.join(dir, 'dossier é', 'a.bin'));
});

test('queued key updates keep the values the engine posted', { timeout: 60000 }, async (t) => {
  const standin = await startStandin(t);
  quorlen.setApiKey('standin-key');
  const auth = new quorlen.AuthToken('', '');
  const option = optionFor(standin);
  const listener = new quorlen.TaskObject('push_listener', true);
  const updates = [];
  listener.setOption(option);
  listener.setAuth(auth);
  listener.setListener((state, detail, value) => { if (detail === 48) updates.push(value); });
  listener.start();
  t.after(() => listener.cancel());
  // Wait until it polls the push server.
  for (let polls = []; polls.length === 0;) {
    assert.ok(listener.isRunning(), 'the push listener runs');
    polls = await standin.control('GET', 'requests?path=/push/v1/sub');
    await new Promise((r) => setTimeout(r, 20));
  }
  // The loop thread is held while the updates arrive, so they queue up
  // behind each other before the first is delivered.
  const keys = ['100001', '100002', '100003', '100004'];
  // curl runs without the sanitizer runtime that the ASan build preloads into node.
  const plainEnv = { ...process.env };
  delete plainEnv.LD_PRELOAD;
  const held = Date.now();
  for (const key of keys) {
    execFileSync('curl', ['-s', '-X', 'POST', '-H', 'content-type: application/json',
      `${standin.base}_control/push`, '-d', JSON.stringify({
        device_id: auth.deviceId(),
        message: { action: 'update_mykey', key, status: `status of ${key}`, mode: 'direct',
                   created_time: Number(key), expires_time: Number(key) + 600,
                   device_id: 'dev-x', profile_name: `name ${key}` },
      })], { env: plainEnv });
  }
  while (Date.now() - held < 1500) { /* hold the loop */ }
  for (let i = 0; i < 200 && updates.length < keys.length; ++i) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(updates.map((u) => [u.key(), u.status(), u.createdTime(), u.expiresTime(),
                                       u.mode(), u.deviceId(), u.profileName()]),
                   keys.map((k) => [k, `status of ${k}`, Number(k), Number(k) + 600, 'direct',
                                    'dev-x', `name ${k}`]));
  assert.equal(updates[0].constructor.name, 'PushMyKeyInfo');
});
