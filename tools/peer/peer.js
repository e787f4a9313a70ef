#!/usr/bin/env node
'use strict';
// One side of a transfer through the quorlen module: uploads files and
// folders, or downloads a key into a folder.
//
//   node tools/peer/peer.js upload --api URL [--mode N] [--parallel] PATH...
//   node tools/peer/peer.js download --api URL --key KEY --folder DIR
//
// Options: --api-key K (default "standin-key"), --events (one JSON line per
// event on stdout, for tests and benchmarks, in place of the progress lines;
// the last line adds the loop thread's CPU time from the first file start to
// the end, and the peak resident memory).
// The uploader prints "key: <key>" as soon as it has one. Exit status 0 when
// the task finished with success.
const fs = require('node:fs');
const quorlen = require('quorlen');

const STATE_TRANSFERRING = 4;
const FINISHED = 1;
const DETAIL = { success: 1, key: 12, fileList: 15, endFile: 21 };

function parse(argv) {
  const args = { command: argv[0], paths: [], mode: 0, parallel: false, apiKey: 'standin-key' };
  for (let i = 1; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--api') args.api = argv[++i];
    else if (a === '--api-key') args.apiKey = argv[++i];
    else if (a === '--mode') args.mode = Number(argv[++i]);
    else if (a === '--parallel') args.parallel = true;
    else if (a === '--key') args.key = argv[++i];
    else if (a === '--folder') args.folder = argv[++i];
    else if (a === '--events') args.events = true;
    else args.paths.push(a);
  }
  if (!['upload', 'download'].includes(args.command) || !args.api) {
    console.error('usage: peer.js upload|download --api URL ...');
    process.exit(2);
  }
  return args;
}

function fileOf(f) {
  return { name: f.name(), fullPath: f.fullPath(), size: f.size(), sent: f.sent(),
           excluded: f.isExcluded() };
}

function valueOf(value) {
  if (Array.isArray(value)) return value.map(fileOf);
  if (value && typeof value === 'object' && typeof value.sent === 'function') return fileOf(value);
  return value;
}

function human(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let n = bytes, u = 0;
  while (n >= 1024 && u < units.length - 1) { n /= 1024; ++u; }
  return `${n.toFixed(u ? 1 : 0)} ${units[u]}`;
}

// A line when a file starts, one a second while it moves, and one when it
// ends. The speed is the whole transfer's since its first byte: events come
// to the loop in batches, so one file's own times would say little.
function progressPrinter(label) {
  const files = new Map();
  let began = null;
  let moved = 0;
  return (detail, f) => {
    const now = process.hrtime.bigint();
    let seen = files.get(f.name());
    if (!seen) files.set(f.name(), seen = { printed: null, sent: 0, done: false });
    moved += Math.max(0, f.sent() - seen.sent);
    seen.sent = Math.max(seen.sent, f.sent());
    if (began === null) began = now;
    const ended = detail === DETAIL.endFile || (f.size() === f.sent() && f.size() > 0);
    if (seen.done || (!ended && seen.printed !== null && now - seen.printed < 1000000000n)) return;
    seen.printed = now;
    seen.done = ended;
    const seconds = Number(now - began) / 1e9;
    const percent = f.size() ? (100 * f.sent() / f.size()) : 100;
    const speed = seconds > 0 ? moved / seconds : 0;
    console.log(`${label} ${f.name()}  ${f.sent()} / ${f.size()} bytes  ${percent.toFixed(1)}%  ` +
                `${human(speed)}/s`);
  };
}

// CPU time of this process's main (loop) thread so far, in ms.
function loopCpuMs() {
  try {
    const stat = fs.readFileSync(`/proc/self/task/${process.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;  // utime + stime, at 100 ticks/s
  } catch {
    return NaN;
  }
}

function main() {
  const args = parse(process.argv.slice(2));
  quorlen.setApiKey(args.apiKey);
  const option = new quorlen.TaskOption();
  option.setValue(0, args.api);
  option.setValue(7, args.parallel);
  const auth = new quorlen.AuthToken('', '');
  let task;
  if (args.command === 'upload') {
    task = new quorlen.TaskObject('upload', args.paths, args.mode, '', undefined);
  } else {
    option.setValue(12, args.folder);
    task = new quorlen.TaskObject('download', args.key, '');
  }
  task.setOption(option);
  task.setAuth(auth);
  const label = args.command === 'upload' ? 'sent' : 'received';
  const progress = progressPrinter(label);
  let finished = -1;
  let cpuAtStart = null;
  task.setListener((state, detail, value) => {
    if (cpuAtStart === null && detail === 20) cpuAtStart = loopCpuMs();
    if (args.events) {
      console.log(JSON.stringify({ t: Number(process.hrtime.bigint() / 1000n), state, detail,
                                   value: valueOf(value) }));
    } else if (state === STATE_TRANSFERRING && value && typeof value === 'object') {
      progress(detail, value);
    }
    if (detail === DETAIL.key && args.command === 'upload' && !args.events) console.log(`key: ${value}`);
    if (state === FINISHED) finished = detail;
  });
  task.start();
  task.wait(() => {
    const result = { result: quorlen.detailedStateToString(finished), key: task.value(0, ''),
                     files: (task.value(1, []) || []).map(fileOf) };
    if (args.events) {
      result.loopCpuMs = loopCpuMs() - (cpuAtStart ?? 0);
      result.peakRssKib = process.resourceUsage().maxRSS;
      console.log(JSON.stringify(result));
    }
    else console.log(`${args.command}: ${result.result}`);
    // option and auth are kept referenced until here: the task uses them.
    void option; void auth;
    process.exitCode = finished === DETAIL.success ? 0 : 1;
  });
}

main();
