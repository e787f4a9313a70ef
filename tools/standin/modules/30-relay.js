'use strict';
// The relay server: the mode steps of "send" (the uploader) and "recv" (the
// receiver) under /relay/, and the file data of relay transfers under
// /relay/data/. A key's transfer runs one of three ways:
//   relay             both engines active: the uploader PUTs to the stand-in, the
//                     receiver GETs from it (as the data arrives), both with ranges;
//   uploader_passive  the uploader publishes on its local HTTP server, the receiver GETs;
//   receiver_passive  the receiver publishes PUT targets, the uploader PUTs.
// An "upload" or "hybrid" key runs relay on its server channel; a "direct" key,
// and the direct channel of a hybrid transfer, run config.directWay (default
// uploader_passive). config.way replaces the choice for every channel.
// In the two direct ways the stand-in holds a side's "transfer" step until the
// other side asks too, so that the passive side's wait never starts alone; a
// side that comes while the other is in a pass that it has not yet met (a
// receiver started again while the uploader still publishes) is answered at
// once and joins that pass.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { EventEmitter } = require('events');

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlen-standin-'));
process.on('exit', () => fs.rmSync(dataDir, { recursive: true, force: true }));

module.exports.register = function register(app, store) {
  const channels = new Map(); // `${key}/${kind}` -> channel

  app.onReset(() => {
    for (const c of channels.values()) closeChannel(c);
    channels.clear();
  });

  function config(name, fallback) {
    return app.config[name] === undefined ? fallback : app.config[name];
  }

  function channelFor(record, kind) {
    const id = `${record.key}/${kind}`;
    let c = channels.get(id);
    if (c) return c;
    let way = config('directWay', 'uploader_passive');
    if (kind === 'server' && record.mode !== 'direct') way = 'relay';
    if (app.config.way) way = app.config.way;
    c = {
      id, key: record.key, kind, way, record,
      times: [], receiverHas: [], stored: [], fds: [],
      cancelled: false, receiverDone: false,
      waiting: { send: null, recv: null },
      // The pass a side was last given: { device, time, port }; null once the
      // side has sent another step.
      pass: { send: null, recv: null },
      lastPass: { send: null, recv: null },
      streams: new Set(), // relay data requests in flight
      devices: { send: record.device_id, recv: '' },
      grew: new EventEmitter(),
    };
    c.grew.setMaxListeners(0);
    channels.set(id, c);
    return c;
  }

  function closeChannel(c) {
    for (const side of ['send', 'recv']) release(c, side, 'cancel');
    cutStreams(c);
    for (const fd of c.fds) if (fd !== undefined) fs.closeSync(fd);
    c.fds = [];
  }

  function dataFile(c, i) {
    if (c.fds[i] === undefined) {
      const dir = path.join(dataDir, c.key);
      fs.mkdirSync(dir, { recursive: true });
      c.fds[i] = fs.openSync(path.join(dir, String(i)), 'w+');
    }
    return c.fds[i];
  }

  function fileEntries(c, side, passivePort) {
    return c.record.files.map((f, i) => {
      let url = '';
      if (passivePort !== null) {
        url = c.way === 'relay' ? `http://{SERVER_IP}/relay/data/${c.key}/${i}`
                                : `http://127.0.0.1:${passivePort}/quorlen/${c.key}/${c.kind}/${i}`;
      }
      const sent = c.way === 'relay' && side === 'send' ? c.stored[i] || 0 : c.receiverHas[i] || 0;
      return { name: f.name, size: f.size, time: c.times[i] || 0, url, sent: Math.min(sent, f.size) };
    });
  }

  function reply(c, side, body, state, extra = {}) {
    return Object.assign({
      state,
      peer_device_id: c.devices[side === 'send' ? 'recv' : 'send'] || '',
      parallel_transfer: body.parallel_transfer === true && config('parallel', true),
      parallel_number: config('parallelNumber', 5),
      no_retry: !!config('noRetry', false),
    }, extra);
  }

  function release(c, side, state) {
    const w = c.waiting[side];
    if (!w) return;
    c.waiting[side] = null;
    clearTimeout(w.timer);
    w.ctx.json(reply(c, side, w.body, state));
  }

  // The relay data requests of a cancelled channel end at once, so that the
  // other side's pass fails and its next step hears "cancel".
  function cutStreams(c) {
    for (const req of c.streams) req.socket.destroy();
    c.streams.clear();
  }

  const passiveSide = (c) => (c.way === 'uploader_passive' ? 'send' : 'recv');
  const otherSide = (side) => (side === 'send' ? 'recv' : 'send');

  // Answers a side's "transfer" on a direct way with the passive side's port.
  function grant(c, side, ctx, body, device, port) {
    const isPassive = side === passiveSide(c);
    c.pass[side] = { device, time: Date.now(), port };
    c.lastPass[side] = c.pass[side];
    ctx.json(reply(c, side, body, 'transfer', { passive: isPassive, file: fileEntries(c, side, port) }));
  }

  // Both sides asked "transfer" on a direct way: tell the passive side first, so
  // that it has published its files when the active side comes.
  function pair(c) {
    const passive = passiveSide(c);
    const active = otherSide(passive);
    const waits = { send: c.waiting.send, recv: c.waiting.recv };
    const port = Number(waits[passive].body.listen_port) || 0;
    for (const side of ['send', 'recv']) {
      clearTimeout(waits[side].timer);
      c.waiting[side] = null;
    }
    if (!port) {
      for (const side of ['send', 'recv']) waits[side].ctx.json(reply(c, side, waits[side].body, 'fail'));
      return;
    }
    const answer = (side) => grant(c, side, waits[side].ctx, waits[side].body, waits[side].device, port);
    answer(passive);
    setTimeout(() => answer(active), config('pairDelayMs', 300));
  }

  // A direct-way "transfer": paired with a waiting other side, joined to the
  // other side's pass that this device has not met yet, or held.
  function directTransfer(c, side, ctx, body, device) {
    const other = otherSide(side);
    release(c, side, 'fail'); // an older request of the same side is over
    const mine = c.lastPass[side] && c.lastPass[side].device === device.device_id ? c.lastPass[side].time : 0;
    const theirs = c.pass[other];
    if (!c.waiting[other] && theirs && theirs.time > mine) {
      const port = side === passiveSide(c) ? Number(body.listen_port) || 0 : theirs.port;
      if (port) return grant(c, side, ctx, body, device.device_id, port);
    }
    const wait = { ctx, body, device: device.device_id };
    wait.timer = setTimeout(() => {
      if (c.waiting[side] !== wait) return;
      c.waiting[side] = null;
      ctx.json(reply(c, side, body, side === 'send' ? 'no_request' : 'fail'));
    }, config('holdMs', 120000));
    ctx.res.on('close', () => {
      if (c.waiting[side] === wait) {
        c.waiting[side] = null;
        clearTimeout(wait.timer);
      }
    });
    c.waiting[side] = wait;
    if (c.waiting[other]) pair(c);
    return undefined;
  }

  function noteFiles(c, side, body) {
    if (!Array.isArray(body.file)) return;
    body.file.forEach((f, i) => {
      if (side === 'send') c.times[i] = Number(f.time) || 0;
      else c.receiverHas[i] = Number(f.size) || 0;
    });
  }

  async function modeStep(ctx, side) {
    const body = ctx.body || {};
    const device = store.deviceByBasic(ctx.header('authorization'));
    if (!device) return ctx.json({ error: 'invalid_device' }, 401);
    const record = store.keys.get(String(body.key || ''));
    if (!record || record.expires_time * 1000 < Date.now()) return ctx.json({ state: 'wrong_key' });
    if (side === 'send' && record.device_id !== device.device_id) return ctx.json({ error: 'not_owner' }, 403);
    const c = channelFor(record, body.mode === 'direct' ? 'direct' : 'server');
    if (side === 'recv') c.devices.recv = device.device_id;
    noteFiles(c, side, body);
    const state = String(body.state || '');
    if (c.cancelled && state !== 'cancel') return ctx.json(reply(c, side, body, 'cancel'));
    if (state !== 'transfer') c.pass[side] = null;

    switch (state) {
      case 'query':
        return ctx.json(reply(c, side, body, 'query', { file: fileEntries(c, side, null) }));
      case 'transfer': {
        if (side === 'recv') c.receiverDone = false;
        if (c.way === 'relay') {
          return ctx.json(reply(c, side, body, 'transfer', { passive: false, file: fileEntries(c, side, 0) }));
        }
        if (side === 'send' && c.receiverDone) return ctx.json(reply(c, side, body, 'complete'));
        return directTransfer(c, side, ctx, body, device);
      }
      case 'complete': {
        if (side === 'recv') c.receiverDone = true;
        if (c.way === 'relay' && side === 'send' &&
            c.record.files.some((f, i) => (c.stored[i] || 0) < f.size)) {
          return ctx.json(reply(c, side, body, 'transfer'));
        }
        c.record.uploaded = c.record.uploaded || (side === 'send' && c.way === 'relay');
        return ctx.json(reply(c, side, body, 'complete'));
      }
      case 'cancel':
        c.cancelled = true;
        release(c, otherSide(side), 'cancel');
        cutStreams(c);
        return ctx.json(reply(c, side, body, 'cancel'));
      case 'fail':
        release(c, otherSide(side), 'fail');
        return ctx.json(reply(c, side, body, 'fail'));
      default:
        return ctx.json(reply(c, side, body, 'fail'));
    }
  }

  app.route('POST', '/relay/send', (ctx) => modeStep(ctx, 'send'));
  app.route('POST', '/relay/recv', (ctx) => modeStep(ctx, 'recv'));

  function dataTarget(ctx) {
    const m = /^\/relay\/data\/([^/]+)\/(\d+)$/.exec(ctx.path);
    const c = m && channels.get(`${m[1]}/server`);
    const i = m ? Number(m[2]) : -1;
    if (!c || c.way !== 'relay' || i >= c.record.files.length) return null;
    return { c, i, size: c.record.files[i].size };
  }

  // A data request without a target is answered 404; one of a cancelled
  // channel 410, which a client does not try again.
  function refuse(ctx, t) {
    if (t && !t.c.cancelled) return false;
    ctx.req.resume();
    ctx.send(t ? 410 : 404, '');
    return true;
  }

  function track(c, req) {
    c.streams.add(req);
    req.socket.once('close', () => c.streams.delete(req));
  }

  // For tests: the data of a key's file as if its uploader had sent it
  // (PUT /_control/relay-data/<key>/<index>), so that a receiver alone can be
  // served the files of a key that a test made with /_control/keys.
  app.route('PUT', /^\/_control\/relay-data\/[^/]+\/\d+$/, (ctx) => {
    const [, , , key, index] = ctx.path.split('/');
    const record = store.keys.get(decodeURIComponent(key));
    const i = Number(index);
    if (!record || i >= record.files.length) return ctx.json({ error: 'no such file' }, 404);
    const c = channelFor(record, 'server');
    fs.writeSync(dataFile(c, i), ctx.rawBody, 0, ctx.rawBody.length, 0);
    c.stored[i] = ctx.rawBody.length;
    c.grew.emit('grew');
    return ctx.json({ stored: c.stored[i] });
  });

  // The uploader's data: stored from the Content-Range start (or 0).
  app.route('PUT', /^\/relay\/data\//, (ctx) => new Promise((resolve) => {
    const t = dataTarget(ctx);
    if (refuse(ctx, t)) return resolve();
    const m = /^bytes (\d+)-/.exec(ctx.header('content-range') || '');
    let offset = m ? Number(m[1]) : 0;
    const fd = dataFile(t.c, t.i);
    track(t.c, ctx.req);
    const dropAfter = ctx.fault ? ctx.fault.dropAfterBytes : undefined;
    let moved = 0;
    ctx.req.on('data', (chunk) => {
      let piece = chunk;
      if (dropAfter !== undefined && moved + piece.length > dropAfter) piece = piece.subarray(0, dropAfter - moved);
      fs.writeSync(fd, piece, 0, piece.length, offset);
      ctx.record.bodyLength += piece.length;
      if (offset <= (t.c.stored[t.i] || 0)) t.c.stored[t.i] = Math.max(t.c.stored[t.i] || 0, offset + piece.length);
      offset += piece.length;
      moved += piece.length;
      t.c.grew.emit('grew');
      if (dropAfter !== undefined && moved >= dropAfter) ctx.req.socket.destroy();
    });
    ctx.req.on('end', () => {
      ctx.send(200, ' ');
      resolve();
    });
    ctx.req.on('close', resolve);
  }), { stream: true });

  // The receiver's data: from the Range start, as it arrives; a file whose data
  // stops growing for config.relayIdleMs ends short, so that the receiver's pass fails.
  app.route('GET', /^\/relay\/data\//, (ctx) => new Promise((resolve) => {
    const t = dataTarget(ctx);
    if (refuse(ctx, t)) return resolve();
    const m = /^bytes=(\d+)-/.exec(ctx.header('range') || '');
    const start = Math.min(m ? Number(m[1]) : 0, t.size);
    const headers = { 'Content-Length': t.size - start, 'Content-Type': 'application/octet-stream' };
    if (start > 0) headers['Content-Range'] = `bytes ${start}-${t.size - 1}/${t.size}`;
    ctx.res.writeHead(start > 0 ? 206 : 200, headers);
    const fd = dataFile(t.c, t.i);
    track(t.c, ctx.req);
    const dropAfter = ctx.fault ? ctx.fault.dropAfterBytes : undefined;
    const buffer = Buffer.alloc(256 * 1024);
    let position = start;
    let idle = null;
    let done = false;
    let draining = false;
    const finish = (ok) => {
      if (done) return;
      done = true;
      clearTimeout(idle);
      t.c.grew.removeListener('grew', pump);
      if (ok) ctx.res.end();
      else ctx.res.destroy();
      resolve();
    };
    const pump = () => {
      if (done || draining) return;
      clearTimeout(idle);
      while (position < t.size) {
        const available = (t.c.stored[t.i] || 0) - position;
        if (available <= 0) break;
        let n = fs.readSync(fd, buffer, 0, Math.min(buffer.length, available), position);
        if (n <= 0) break;
        if (dropAfter !== undefined && position - start + n >= dropAfter) {
          n = Math.max(0, dropAfter - (position - start));
          ctx.res.write(Buffer.from(buffer.subarray(0, n)));
          return finish(false);
        }
        position += n;
        if (!ctx.res.write(Buffer.from(buffer.subarray(0, n)))) {
          draining = true;
          ctx.res.once('drain', () => {
            draining = false;
            pump();
          });
          return undefined;
        }
      }
      if (position >= t.size) return finish(true);
      idle = setTimeout(() => finish(false), config('relayIdleMs', 8000));
      return undefined;
    };
    t.c.grew.on('grew', pump);
    ctx.res.on('close', () => finish(false));
    pump();
  }));

  app.stateProviders.push(() => ({
    channels: [...channels.values()].map((c) => ({
      id: c.id, way: c.way, cancelled: c.cancelled, receiverDone: c.receiverDone,
      stored: c.stored, receiverHas: c.receiverHas, waiting: { send: !!c.waiting.send, recv: !!c.waiting.recv },
    })),
  }));
};
