'use strict';
// Helpers of the module tests: the stand-in service, temporary folders, a
// task run to its end, and the peer program in a process of its own.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const quorlen = require('quorlen');

const root = path.resolve(__dirname, '..', '..');
const peerScript = path.join(root, 'tools', 'peer', 'peer.js');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlen-module-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function startStandin(t) {
  const dir = tempDir(t);
  const portFile = path.join(dir, 'port');
  const child = spawn(process.execPath, [path.join(root, 'tools', 'standin', 'standin.js'),
    '--port', '0', '--port-file', portFile], { stdio: ['ignore', 'ignore', 'inherit'] });
  t.after(() => child.kill());
  for (let i = 0; i < 200; ++i) {
    const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8').trim() : '';
    if (text) {
      const base = `http://127.0.0.1:${Number(text)}/`;
      return {
        base, api: `${base}api/v1/`, push: `${base}push/v1/`,
        async control(method, what, body) {
          const reply = await fetch(`${base}_control/${what}`, {
            method, headers: { 'content-type': 'application/json' },
            body: body === undefined ? undefined : JSON.stringify(body) });
          return reply.headers.get('content-type')?.includes('json') ? reply.json() : reply.text();
        },
      };
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('the stand-in service did not start');
}

function optionFor(standin, extra = {}) {
  const option = new quorlen.TaskOption();
  option.setValue(0, standin.api);
  option.setValue(5, standin.push);
  for (const [key, value] of Object.entries(extra)) option.setValue(Number(key), value);
  return option;
}

// Runs a task to its end; answers its events and the task.
function run(task, { option, auth, timeoutMs = 60000 } = {}) {
  const events = [];
  if (option) task.setOption(option);
  if (auth) task.setAuth(auth);
  task.setListener((state, detail, value) => events.push({ state, detail, value }));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { task.cancel(); reject(new Error('task did not end')); },
                             timeoutMs);
    task.start();
    task.wait(() => {
      clearTimeout(timer);
      resolve({ events, task, option, auth });
    });
  });
}

function finishedOf(events) {
  const last = events[events.length - 1];
  return last && last.state === 1 ? quorlen.detailedStateToString(last.detail) : 'not finished';
}

function writeFile(file, size, seed) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const out = Buffer.alloc(size);
  let x = seed * 2654435761 >>> 0;
  for (let i = 0; i < size; ++i) { x = (x * 1103515245 + 12345) >>> 0; out[i] = x >>> 24; }
  fs.writeFileSync(file, out);
}

// name (relative, "/" between folders) -> SHA-256 of every file below `dir`.
function hashTree(dir) {
  const out = {};
  const walk = (d, prefix) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p, prefix + e.name + '/');
      else out[prefix + e.name] = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    }
  };
  walk(dir, '');
  return out;
}

// The peer program in a process of its own, with one JSON line per event.
function startPeer(args) {
  const child = spawn(process.execPath, [peerScript, ...args, '--events'],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let stderr = '';
  let rest = '';
  const waiters = [];
  child.stdout.on('data', (chunk) => {
    rest += chunk;
    let n;
    while ((n = rest.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(rest.slice(0, n)));
      rest = rest.slice(n + 1);
      for (const w of waiters.splice(0)) w();
    }
  });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child, lines, exited,
    stderr: () => stderr,
    async waitFor(test, timeoutMs = 30000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const found = lines.find(test);
        if (found) return found;
        if (Date.now() > end) throw new Error(`no such line; stderr: ${stderr}`);
        await Promise.race([new Promise((r) => waiters.push(r)), exited,
                            new Promise((r) => setTimeout(r, 100))]);
      }
    },
  };
}

module.exports = { root, peerScript, tempDir, startStandin, optionFor, run, finishedOf, writeFile,
                   hashTree, startPeer };
