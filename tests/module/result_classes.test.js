'use strict';
// The result classes: each instance owns copies of its values. Instances come
// from the engine (listings, task values); their constructors then make more.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const quorlen = require('quorlen');
const { startStandin, optionFor, run, tempDir, writeFile } = require('./support.js');

function listed(paths) {
  return new Promise((resolve) => quorlen.getAllFilePaths(paths, (files) => resolve(files || [])));
}

test('result classes made by the engine, and by their constructors', async (t) => {
  const standin = await startStandin(t);
  const dir = tempDir(t);
  writeFile(path.join(dir, 'a.bin'), 1234, 1);
  quorlen.setApiKey('standin-key');
  const auth = new quorlen.AuthToken('', '');
  const option = optionFor(standin);
  const upload = new quorlen.TaskObject('upload', [path.join(dir, 'a.bin')], 1, '', undefined);
  await run(upload, { option, auth });
  const key = upload.value(0);
  const thumbnail = Buffer.from([0, 1, 2, 255]);
  await run(new quorlen.TaskObject('push_key', key, auth.deviceId(), 'c', thumbnail), { option, auth });
  const query = new quorlen.TaskObject('query_pushkey', key);
  await run(query, { option, auth });
  const friends = new quorlen.TaskObject('query_friend', [auth.deviceId()], false);
  await run(friends, { option, auth });
  const keyQuery = new quorlen.TaskObject('query_keyinfo', key);
  await run(keyQuery, { option, auth });

  await t.test('PushKeyInfo: two thumbnail Buffers share nothing', () => {
    const pushed = query.value(9);
    const first = pushed.thumbnail();
    const second = pushed.thumbnail();
    assert.ok(Buffer.isBuffer(first));
    assert.notEqual(first, second);
    assert.deepEqual(first, thumbnail);
    first[0] = 99;
    assert.equal(second[0], 0);
    assert.deepEqual(pushed.thumbnail(), thumbnail, 'the record is unchanged');
    // Construction copies its Buffer too.
    const given = Buffer.from('xyz');
    const made = new pushed.constructor('k', 1, 2, 3, 'c', given, 4, 'id', 'dev', 'p', 'os');
    given[0] = 0;
    assert.equal(made.thumbnail().toString(), 'xyz');
    assert.deepEqual([made.key(), made.expiresTime(), made.fileNumber(), made.fileSize(),
                      made.comment(), made.sentTime(), made.deviceId(), made.deviceName(),
                      made.profileName(), made.osType()],
                     ['k', 1, 2, 3, 'c', 4, 'id', 'dev', 'p', 'os']);
  });

  await t.test('DeviceInfo: safeName both ways', () => {
    const [device] = friends.value(7);
    assert.equal(device.deviceId(), auth.deviceId());
    const DeviceInfo = device.constructor;
    assert.equal(DeviceInfo.name, 'DeviceInfo');
    const cases = [
      ['', 'the device', 'the device'],
      ['Profile é', 'the device', 'Profile é'],
      ['Profile', '', 'Profile'],
      ['', '', ''],
    ];
    for (const [profile, deviceName, safe] of cases) {
      const d = new DeviceInfo(profile, deviceName, 'id', 'windows', true, 'http://p');
      assert.equal(d.safeName(), safe, `${profile}/${deviceName}`);
      assert.deepEqual([d.profileName(), d.deviceName(), d.deviceId(), d.osType(), d.hasPushId(),
                        d.profileImageUrl()], [profile, deviceName, 'id', 'windows', true, 'http://p']);
    }
  });

  await t.test('sizes of 2^53 and more come back as the nearest double', async () => {
    const [file] = await listed([path.join(dir, 'a.bin')]);
    assert.equal(file.size(), 1234);
    const KeyFileInfo = file.constructor;
    for (const size of [2 ** 53, 2 ** 53 + 2, 2 ** 60, 0]) {
      assert.equal(new KeyFileInfo('p', size, 7).size(), size);
    }
    const info = keyQuery.value(14);
    const KeyInfo = info.constructor;
    const big = new KeyInfo('k', 1, 2, 3, 'd', 2, [file, 'not a file'], 2 ** 53, 'u');
    assert.equal(big.totalSize(), 2 ** 53);
    assert.equal(big.fileCount(), 2, 'as it was given');
    assert.deepEqual(big.files().map((f) => f.path()), [file.path()]);
    assert.notEqual(big.files()[0], big.files()[0], 'new objects on every call');
    assert.deepEqual(new KeyInfo('k').files(), []);
  });

  await t.test('a KeyInfo from the engine holds its files', () => {
    const info = keyQuery.value(14);
    assert.equal(info.key(), key);
    assert.equal(info.mode(), 1);
    assert.equal(info.fileCount(), 1);
    assert.deepEqual(info.files().map((f) => [f.path(), f.size()]), [['a.bin', 1234]]);
  });

  await t.test('a missing argument reads as undefined', async () => {
    const [file] = await listed([path.join(dir, 'a.bin')]);
    const empty = new file.constructor();
    assert.deepEqual([empty.path(), empty.size(), empty.time()], ['undefined', 0, 0]);
    assert.throws(() => file.constructor('p', 1, 2), TypeError, 'without new');
  });
});
