'use strict';
// writeContextExtraFiles: "recent.ini" with the first five pairs, "more.ini"
// with the rest, written on a worker. Values are in the codeset of the
// locale that the environment names, although Node never sets that locale.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const quorlen = require('quorlen');
const { tempDir } = require('./support.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The files' contents once the worker has written them (null: no such file).
async function written(folder, expectRecent) {
  const read = (name) => {
    try { return fs.readFileSync(path.join(folder, name), 'latin1'); } catch { return null; }
  };
  for (let i = 0; i < 250; ++i) {
    const recent = read('recent.ini');
    if (recent !== null && (expectRecent === undefined || recent === expectRecent)) {
      await sleep(20);
      return { recent: read('recent.ini'), more: read('more.ini') };
    }
    await sleep(10);
  }
  return { recent: read('recent.ini'), more: read('more.ini') };
}

const pairs = (n) => Array.from({ length: n }, (_, i) => [`name${i + 1}`, `value ${i + 1}`]);
const lines = (list) => list.map(([n, v]) => `${n},${v}\r\n`).join('');

test('pairs are split between recent.ini and more.ini', async (t) => {
  for (const count of [3, 5, 7, 0]) {
    const folder = tempDir(t);
    fs.writeFileSync(path.join(folder, 'more.ini'), 'an old file');
    const list = pairs(count);
    quorlen.writeContextExtraFiles(folder, list.map((p) => p[0]), list.map((p) => p[1]));
    const expectRecent = lines(list.slice(0, 5));
    const files = await written(folder, expectRecent);
    await sleep(50);
    assert.equal(files.recent, expectRecent, `${count} pairs`);
    const more = fs.existsSync(path.join(folder, 'more.ini'))
      ? fs.readFileSync(path.join(folder, 'more.ini'), 'latin1') : null;
    assert.equal(more, count > 5 ? lines(list.slice(5)) : null, `${count} pairs`);
  }
});

test('names are written as their UTF-8 bytes, values unescaped', async (t) => {
  const folder = tempDir(t);
  quorlen.writeContextExtraFiles(folder, ['nom é', 'b', 'c'], ['cafe', 'x,y\nz']);
  const { recent } = await written(folder);
  assert.equal(Buffer.from(recent, 'latin1').toString('utf8').split('\r\n')[0], 'nom é,cafe');
  assert.equal(recent.split('\r\n').slice(1).join('\r\n'), 'b,x,y\nz\r\nc,undefined\r\n',
               'no escaping, and a missing value reads as undefined');
});

// Writes the pairs from a node of its own, started with the given locale
// variables; answers the bytes of recent.ini.
function writtenUnder(t, variables, names, values) {
  const folder = tempDir(t);
  const env = { ...process.env };
  for (const name of ['LC_ALL', 'LC_CTYPE', 'LANG']) delete env[name];
  const script = `
    const fs = require('node:fs');
    const [addon, folder, names, values] = JSON.parse(process.argv[1]);
    require(addon).writeContextExtraFiles(folder, names, values);
    const file = folder + '/recent.ini';
    const until = Date.now() + 10000;
    const timer = setInterval(() => {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'latin1') : '';
      if (text.split('\\r\\n').length > names.length || Date.now() > until) clearInterval(timer);
    }, 10);`;
  execFileSync(process.execPath,
               ['-e', script, JSON.stringify([require.resolve('quorlen'), folder, names, values])],
               { env: { ...env, ...variables } });
  return fs.readFileSync(path.join(folder, 'recent.ini'));
}

test('values are written in the codeset of the locale that the environment names', (t) => {
  const values = ['café 😀', 'é'.repeat(40), 'a\uD800b'];
  const utf8 = ['café 😀', 'é'.repeat(29), 'a?b'];  // cut at 58 bytes, before a character's middle
  const ascii = ['caf? ?', '?'.repeat(40), 'a?b'];
  const cases = [
    [{ LC_ALL: 'C.UTF-8' }, utf8],
    [{ LANG: 'C.UTF-8' }, utf8],
    [{ LC_CTYPE: 'C.UTF-8', LANG: 'C' }, utf8],
    [{ LC_ALL: 'C', LANG: 'C.UTF-8' }, ascii],
    [{}, ascii],
    // A locale that this machine lacks: the process's own, the C locale.
    [{ LANG: 'xx_XX.UTF-8' }, ascii],
  ];
  for (const [variables, want] of cases) {
    const recent = writtenUnder(t, variables, ['n1', 'n2', 'n3'], values);
    assert.deepEqual(recent, Buffer.from(want.map((v, i) => `n${i + 1},${v}\r\n`).join('')),
                     JSON.stringify(variables));
  }
});

test('the limits of a line: values cut at 59 bytes, longer lines left out', async (t) => {
  const folder = tempDir(t);
  const long = 'v'.repeat(200);
  const names = ['short', 'n'.repeat(38), 'n'.repeat(39), 'last'];
  quorlen.writeContextExtraFiles(folder, names, [long, long, long, 'ok']);
  const { recent } = await written(folder);
  const cut = 'v'.repeat(59);
  // 38 + 1 + 59 + 2 = 100 bytes, one over the limit of 99; 37 would fit.
  assert.equal(recent, `short,${cut}\r\nlast,ok\r\n`);
  const fits = tempDir(t);
  quorlen.writeContextExtraFiles(fits, ['n'.repeat(37)], [long]);
  assert.equal((await written(fits)).recent, `${'n'.repeat(37)},${cut}\r\n`);
});

test('a missing folder or a folder name that is too long gets no files', async (t) => {
  const dir = tempDir(t);
  const missing = path.join(dir, 'missing');
  quorlen.writeContextExtraFiles(missing, ['a'], ['b']);
  // A folder of 989 characters: its file names pass the limit of 1000.
  let deep = dir;
  while (deep.length < 989 - 10) deep = path.join(deep, 'x'.repeat(Math.min(100, 989 - 10 - deep.length)));
  deep = path.join(deep, 'y'.repeat(989 - deep.length - 1));
  assert.equal(deep.length, 989);
  fs.mkdirSync(deep, { recursive: true });
  quorlen.writeContextExtraFiles(deep, ['a'], ['b']);
  const fitting = deep.slice(0, 988);
  fs.mkdirSync(fitting, { recursive: true });
  quorlen.writeContextExtraFiles(fitting, ['a'], ['b']);
  assert.equal((await written(fitting)).recent, 'a,b\r\n');
  await sleep(50);
  assert.equal(fs.existsSync(missing), false);
  assert.deepEqual(fs.readdirSync(deep), []);
});

test('calls close together leave each file as the latest call wrote it', async (t) => {
  const dir = tempDir(t);
  // Long lines first, then shorter ones: two writers at once would leave a
  // mixture, with holes where the first wrote past the second's end.
  const first = Array.from({ length: 8 }, (_, i) => [`first${i}`, 'f'.repeat(50)]);
  const second = Array.from({ length: 6 }, (_, i) => [`s${i}`, `second ${i}`]);
  const folders = Array.from({ length: 100 }, (_, i) => path.join(dir, String(i)));
  for (const folder of folders) {
    fs.mkdirSync(folder);
    for (const list of [first, second]) {
      quorlen.writeContextExtraFiles(folder, list.map((p) => p[0]), list.map((p) => p[1]));
    }
  }
  const want = { recent: lines(second.slice(0, 5)), more: lines(second.slice(5)) };
  const contents = () => folders.map((folder) => ({
    recent: fs.readFileSync(path.join(folder, 'recent.ini'), 'latin1'),
    more: fs.existsSync(path.join(folder, 'more.ini'))
      ? fs.readFileSync(path.join(folder, 'more.ini'), 'latin1') : null,
  }));
  // A last call whose files appear once the calls before it are written.
  const last = path.join(dir, 'last');
  fs.mkdirSync(last);
  quorlen.writeContextExtraFiles(last, ['a'], ['b']);
  await written(last, 'a,b\r\n');
  let found = contents();
  for (let i = 0; i < 100 && !found.every((f) => f.recent === want.recent && f.more === want.more); ++i) {
    await sleep(20);
    found = contents();
  }
  found.forEach((f, i) => assert.deepEqual(f, want, `folder ${i}`));
});
