'use strict';
// TaskObject: every kind of task, created, started and waited for against the
// stand-in service, and the values each answers on its channels.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const quorlen = require('quorlen');
const { startStandin, optionFor, run, finishedOf, tempDir, writeFile } = require('./support.js');

const SUCCESS = 'QUORLEN_DETAILED_STATE_FINISHED_SUCCESS';
const isNumber = (v) => Number.isInteger(v) && v > 0;

test('every kind of task runs against the stand-in and answers its channels', async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  writeFile(path.join(dir, 'send', 'a.bin'), 1000, 1);
  quorlen.setApiKey('standin-key');
  const auth = new quorlen.AuthToken('', '');
  const user = 'owner@example.com';
  let key = '';

  // [kind arguments, check of the ended task]; later rows use what earlier ones made.
  const rows = [
    [() => ['register_user', user, 'secret123'], () => {}],
    [() => ['login_user', user, 'secret123'], () => {
      assert.equal(auth.userId(), user);
      assert.ok(auth.token().length > 0);
      assert.ok(auth.deviceId().length > 0);
    }],
    [() => ['upload', [path.join(dir, 'send', 'a.bin')], 1, '', undefined], (task) => {
      key = task.value(0);
      assert.match(key, /^\d+$/);
      const files = task.value(1);
      assert.equal(files.length, 1);
      assert.equal(files[0].name(), 'a.bin');
      assert.equal(files[0].size(), 1000);
      assert.equal(task.value(3), `${standin.base}l/${key}`);
      assert.equal(task.value(13), task.value(3));
      assert.ok(isNumber(task.value(4)) && isNumber(task.value(15)));
      assert.equal(task.value(4) - task.value(15), task.value(17));
    }],
    [() => ['download', key, ''], (task) => {
      assert.equal(task.value(0), key);
      assert.equal(task.value(2), auth.deviceId(), 'the sender is this same account device');
      assert.deepEqual(fs.readFileSync(path.join(dir, 'recv-download', 'a.bin')),
                       fs.readFileSync(path.join(dir, 'send', 'a.bin')));
    }],
    [() => ['download_filelist', key, ['a.bin']], (task) => {
      assert.deepEqual(task.value(1).map((f) => f.name()), ['a.bin']);
    }],
    [() => ['query_keyinfo', key], (task) => {
      const info = task.value(14);
      assert.equal(info.constructor.name, 'KeyInfo');
      assert.equal(info.key(), key);
      assert.deepEqual(info.files().map((f) => [f.path(), f.size()]), [['a.bin', 1000]]);
      assert.equal(info.totalSize(), 1000);
    }],
    [() => ['renew_key', key], (task) => {
      assert.ok(isNumber(task.value(4)) && isNumber(task.value(16)));
      assert.ok(task.value(17) > 0);
    }],
    [() => ['get_mykey_list'], (task) => {
      assert.deepEqual(task.value(19).map((k) => k.key()), [key]);
    }],
    [() => ['get_device_list', false], (task) => {
      const devices = task.value(10);
      assert.deepEqual(devices.map((d) => d.deviceId()), [auth.deviceId()]);
      assert.equal(devices[0].constructor.name, 'DeviceInfo');
    }],
    [() => ['push_key', key, auth.deviceId(), 'a comment é', Buffer.from([1, 2, 3])], (task) => {
      assert.equal(task.value(8), 0, 'pushed');
    }],
    [() => ['query_pushkey', key], (task) => {
      const pushed = task.value(9);
      assert.equal(pushed.constructor.name, 'PushKeyInfo');
      assert.equal(pushed.key(), key);
      assert.equal(pushed.comment(), 'a comment é');
      assert.equal(pushed.deviceId(), auth.deviceId());
    }],
    [() => ['reply_pushkey', key, true], () => {}],
    [() => ['delete_key', key], () => {}],
    [() => ['update_device'], () => {}],
    [() => ['update_device_picture', Buffer.from('a picture')], () => {}],
    [() => ['nearby_publish'], (task) => assert.equal(task.value(18), 300)],
    [() => ['nearby_search', false], (task) => assert.deepEqual(task.value(6), [])],
    [() => ['nearby_close'], () => {}],
    [() => ['query_friend', [auth.deviceId()], false], (task) => {
      assert.deepEqual(task.value(7).map((d) => d.deviceId()), [auth.deviceId()]);
    }],
    [() => ['push_listener', false], () => {}],
    [() => ['change_user', 'secret456'], () => {}],
    [() => ['register_user_with_social', 'social@example.com', 1, 'token'], () => {}],
    [() => ['login_user_with_social', 'social@example.com', 1, 'token'], () => {
      assert.equal(auth.userId(), 'social@example.com');
    }],
    [() => ['login_user_with_social_password', 'social@example.com', 1, 'token', 'pw'], () => {}],
    [() => ['logout_user'], () => {}],
  ];
  const seen = new Set();
  for (const [args, check] of rows) {
    const kind = args()[0];
    await t.test(kind, async () => {
      const task = new quorlen.TaskObject(...args());
      assert.equal(task.isRunning(), false);
      const option = optionFor(standin, { 12: path.join(dir, `recv-${kind}`) });
      const { events } = await run(task, { option, auth });
      assert.equal(finishedOf(events), SUCCESS);
      assert.equal(events.filter((e) => e.state === 1).length, 1, 'FINISHED once, last');
      assert.equal(events[events.length - 1].value, 0);
      assert.equal(task.isRunning(), false);
      check(task);
    });
    seen.add(kind);
  }
  assert.equal(seen.size, 25);
});

test('a download by shared link of a key the service does not know ends in an error', async (t) => {
  const standin = await startStandin(t);
  quorlen.setApiKey('standin-key');
  const task = new quorlen.TaskObject('download_linksharing', 'no-such-key');
  assert.equal(task.isRunning(), false);
  const option = optionFor(standin, { 12: tempDir(t) });
  const { events } = await run(task, { option, auth: new quorlen.AuthToken('', '') });
  assert.equal(finishedOf(events), 'QUORLEN_DETAILED_STATE_FINISHED_ERROR');
  assert.ok(events.some((e) => e.state === 2), 'an ERROR event before the end');
  assert.equal(events[events.length - 1].state, 1);
});

test('a kind that is not in the table makes a task object whose methods are harmless', async () => {
  for (const kind of ['Upload', 'nope', '', 'download_linksharing_']) {
    const task = new quorlen.TaskObject(kind);
    assert.equal(task.isRunning(), undefined);
    task.start();
    task.cancel();
    task.setListener(() => assert.fail('no events'));
    task.setOption(new quorlen.TaskOption());
    task.setAuth(new quorlen.AuthToken());
    assert.equal(task.value(0, 'fallback'), undefined);
    let called = false;
    task.wait(() => { called = true; });
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(called, false, 'a task object without a task never calls back');
  }
});

test('the constructor called without new makes a working object', async (t) => {
  const standin = await startStandin(t);
  quorlen.setApiKey('standin-key');
  const task = quorlen.TaskObject('logout_user');
  assert.ok(task instanceof quorlen.TaskObject);
  const { events } = await run(task, { option: optionFor(standin), auth: quorlen.AuthToken('', '') });
  assert.equal(finishedOf(events), SUCCESS);
});

test('value answers its fallback when the task has no such value', () => {
  const task = new quorlen.TaskObject('logout_user');
  assert.equal(task.value(4, -1), -1);
  assert.equal(task.value(14), undefined);
  assert.equal(task.value(5), undefined);
  assert.equal(task.value(99, 'x'), 'x');
});

test('wait on a task that was never started calls back on a later loop turn', async () => {
  const task = new quorlen.TaskObject('logout_user');
  let called = 0;
  task.wait(() => { ++called; });
  assert.equal(called, 0);
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(called, 1);
});
