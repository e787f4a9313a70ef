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
//
// A hybrid key's two roads (its server channel, "relay", and its direct
// channel, "direct") negotiate at the same time, and config.hybrid decides per
// road: { relay: {...}, direct: {...} }, each with
//   transport: false    the road never gets "transfer": the uploader's step is held
//                       until the engine gives it up, the receiver's is answered "fail";
//   waitForOtherRoad    the uploader's first "transfer" is held until data of the
//                       other road has passed the stand-in;
//   failAfterBytes: N   the road's first data request ends after N bytes and every
//                       later one is refused (410), and the road's replies say
//                       "no_retry": its failed pass ends the road on both sides;
//   rate: B             the road's data passes the stand-in at no more than B bytes/s.
// A direct road with rate, failAfterBytes or viaStandin: true goes through the
// stand-in: the active side's URLs lead to /direct/data/<key>/<index>, which
// forwards to the passive side's local server (what is cut or slowed is what
// passes the stand-in: a passive side may have written more into the sockets'
// buffers by then, so a test that cuts the uploader's road makes it the
// active side). GET /_control/traffic/<key>
// gives the bytes of each road (relay: what the uploader sent) with samples
// [wall-clock ms, bytes so far].

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { EventEmitter } = require('events');
const { Transform, pipeline } = require('stream');

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlen-standin-'));
process.on('exit', () => fs.rmSync(dataDir, { recursive: true, force: true }));

module.exports.register = function register(app, store) {
  const channels = new Map(); // `${key}/${kind}` -> channel
  const roadMoved = new EventEmitter(); // emits the key whenever data of one of its roads passes
  roadMoved.setMaxListeners(0);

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
    const hybrid = record.mode === 'hybrid' ? app.config.hybrid || {} : {};
    c = {
      id, key: record.key, kind, way, record,
      // What config.hybrid says of this road, taken when the road first steps.
      road: Object.assign({}, kind === 'server' ? hybrid.relay : hybrid.direct),
      traffic: { bytes: 0, samples: [] },
      holds: new Set(), // held steps of the road
      passivePort: 0,
      times: [], receiverHas: [], stored: [],
      made: new Set(), // the files of the channel's data that exist on disk
      cancelled: false, receiverDone: false,
      broken: false, // the road failed part-way (failAfterBytes): its data requests are refused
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
    for (const ctx of c.holds) ctx.req.socket.destroy();
    c.holds.clear();
    cutStreams(c);
  }

  // A descriptor of a file's data for one request, which closes it when it
  // ends: a key may have more files than the process may hold open. The
  // channel's first open starts the file empty.
  function openData(c, i) {
    const dir = path.join(dataDir, c.key);
    if (!c.made.size) fs.mkdirSync(dir, { recursive: true });
    const fresh = !c.made.has(i);
    c.made.add(i);
    return fs.openSync(path.join(dir, String(i)), fresh ? 'w+' : 'r+');
  }

  // A direct road that the stand-in measures, slows down or cuts passes through it.
  const viaStandin = (c) => c.way !== 'relay' &&
    (c.road.viaStandin || c.road.rate !== undefined || c.road.failAfterBytes !== undefined);

  function fileEntries(c, side, passivePort) {
    return c.record.files.map((f, i) => {
      let url = '';
      if (passivePort !== null) {
        if (c.way === 'relay') url = `http://{SERVER_IP}/relay/data/${c.key}/${i}`;
        else if (viaStandin(c) && side !== passiveSide(c)) url = `${app.baseUrl()}direct/data/${c.key}/${i}`;
        else url = `http://127.0.0.1:${passivePort}/quorlen/${c.key}/${c.kind}/${i}`;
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
      no_retry: !!config('noRetry', false) || c.road.failAfterBytes !== undefined,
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
    c.passivePort = port;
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

  // Holds a step of the road; `then` (when given) answers it once the other
  // road's data has passed the stand-in. A step whose request the engine gives
  // up is forgotten.
  function hold(c, ctx, then) {
    c.holds.add(ctx);
    const moved = () => {
      const other = channels.get(`${c.key}/${c.kind === 'server' ? 'direct' : 'server'}`);
      return other && other.traffic.bytes > 0;
    };
    const onMoved = (key) => {
      if (key !== c.key || !moved()) return;
      roadMoved.removeListener('moved', onMoved);
      c.holds.delete(ctx);
      c.road.waitForOtherRoad = false;
      then();
    };
    ctx.res.on('close', () => {
      c.holds.delete(ctx);
      roadMoved.removeListener('moved', onMoved);
    });
    if (then) {
      roadMoved.on('moved', onMoved);
      onMoved(c.key);
    }
  }

  // Counts the bytes of a road as they pass: samples for /_control/traffic,
  // at most one per 10 ms.
  function countTraffic(c, n) {
    c.traffic.bytes += n;
    const now = Date.now();
    const last = c.traffic.samples[c.traffic.samples.length - 1];
    if (last && now - last[0] < 10) last[1] = c.traffic.bytes;
    else if (c.traffic.samples.length < 100000) c.traffic.samples.push([now, c.traffic.bytes]);
    roadMoved.emit('moved', c.key);
  }

  // How long the road's data must wait before more passes, in ms.
  function paceDelay(c, started, moved) {
    if (!c.road.rate) return 0;
    return Math.max(0, started + (moved * 1000) / c.road.rate - Date.now());
  }

  function noteFiles(c, side, body) {
    if (!Array.isArray(body.file)) return;
    body.file.forEach((f, i) => {
      if (side === 'send') c.times[i] = Number(f.time) || 0;
      else c.receiverHas[i] = Number(f.size) || 0;
    });
  }

  // A "transfer" step as every channel answers it.
  function transferStep(c, side, ctx, body, device) {
    if (ctx.res.writableEnded || ctx.res.destroyed) return undefined;
    if (c.way === 'relay') {
      return ctx.json(reply(c, side, body, 'transfer', { passive: false, file: fileEntries(c, side, 0) }));
    }
    if (side === 'send' && c.receiverDone) return ctx.json(reply(c, side, body, 'complete'));
    return directTransfer(c, side, ctx, body, device);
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
        if (c.road.transport === false) {
          if (side === 'recv') return ctx.json(reply(c, side, body, 'fail'));
          return hold(c, ctx, null);
        }
        if (side === 'send' && c.road.waitForOtherRoad) {
          return hold(c, ctx, () => transferStep(c, side, ctx, body, device));
        }
        return transferStep(c, side, ctx, body, device);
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

  // A data request without a target is answered 404; one of a cancelled or
  // broken channel 410, which a client does not try again.
  function refuse(ctx, t) {
    if (t && !t.c.cancelled && !t.c.broken) return false;
    ctx.req.resume();
    ctx.send(t ? 410 : 404, '');
    return true;
  }

  // A data request in flight, until its reply is over (not its connection's
  // end: one connection carries many requests).
  function track(c, ctx) {
    c.streams.add(ctx.req);
    ctx.res.once('close', () => c.streams.delete(ctx.req));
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
    const fd = openData(c, i);
    try {
      fs.writeSync(fd, ctx.rawBody, 0, ctx.rawBody.length, 0);
    } finally {
      fs.closeSync(fd);
    }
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
    const fd = openData(t.c, t.i);
    let open = true;
    const close = () => {
      if (open) fs.closeSync(fd);
      open = false;
    };
    track(t.c, ctx);
    const byFault = ctx.fault && ctx.fault.dropAfterBytes !== undefined;
    const dropAfter = byFault ? ctx.fault.dropAfterBytes : t.c.road.failAfterBytes;
    const started = Date.now();
    let moved = 0;
    ctx.req.on('data', (chunk) => {
      if (!open) return;
      let piece = chunk;
      if (dropAfter !== undefined && moved + piece.length > dropAfter) piece = piece.subarray(0, dropAfter - moved);
      fs.writeSync(fd, piece, 0, piece.length, offset);
      ctx.record.bodyLength += piece.length;
      if (offset <= (t.c.stored[t.i] || 0)) t.c.stored[t.i] = Math.max(t.c.stored[t.i] || 0, offset + piece.length);
      offset += piece.length;
      moved += piece.length;
      countTraffic(t.c, piece.length);
      t.c.grew.emit('grew');
      if (dropAfter !== undefined && moved >= dropAfter) {
        if (!byFault) t.c.broken = true;
        close();
        ctx.req.socket.destroy();
        return;
      }
      const wait = paceDelay(t.c, started, moved);
      if (wait > 0) {
        ctx.req.pause();
        setTimeout(() => ctx.req.resume(), wait);
      }
    });
    ctx.req.on('end', () => {
      close();
      ctx.send(200, ' ');
      resolve();
    });
    ctx.req.on('close', () => {
      close();
      resolve();
    });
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
    const fd = openData(t.c, t.i);
    track(t.c, ctx);
    const dropAfter = ctx.fault ? ctx.fault.dropAfterBytes : undefined;
    const buffer = Buffer.allocUnsafe(Math.max(1, Math.min(256 * 1024, t.size - start)));
    let position = start;
    let idle = null;
    let done = false;
    let draining = false;
    const finish = (ok) => {
      if (done) return;
      done = true;
      clearTimeout(idle);
      t.c.grew.removeListener('grew', pump);
      fs.closeSync(fd);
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

  // A direct road through the stand-in: the active side's request goes on to
  // the passive side's local server, its bytes counted, paced and cut as the
  // road says.
  function roadMeter(c) {
    const started = Date.now();
    let moved = 0;
    const limit = c.road.failAfterBytes;
    return new Transform({
      transform(chunk, encoding, done) {
        let piece = chunk;
        if (limit !== undefined && moved + piece.length > limit) piece = piece.subarray(0, limit - moved);
        moved += piece.length;
        countTraffic(c, piece.length);
        if (limit !== undefined && moved >= limit) {
          c.broken = true;
          this.push(piece);
          this.destroy(new Error('the road fails here'));
          return;
        }
        setTimeout(() => done(null, piece), paceDelay(c, started, moved));
      },
    });
  }

  function forwardDirect(ctx) {
    return new Promise((resolve) => {
      const m = /^\/direct\/data\/([^/]+)\/(\d+)$/.exec(ctx.path);
      const c = m && channels.get(`${m[1]}/direct`);
      if (!c || !c.passivePort || c.cancelled || c.broken) {
        ctx.req.resume();
        ctx.send(c ? 410 : 404, '');
        return resolve();
      }
      const headers = {};
      for (const name of ['range', 'content-range', 'content-length', 'user-agent']) {
        if (ctx.req.headers[name] !== undefined) headers[name] = ctx.req.headers[name];
      }
      const isGet = ctx.req.method === 'GET';
      const upstream = http.request({
        host: '127.0.0.1', port: c.passivePort, method: ctx.req.method, headers,
        path: `/quorlen/${m[1]}/direct/${m[2]}`,
      });
      track(c, ctx);
      const fail = () => {
        upstream.destroy();
        ctx.res.destroy();
        resolve();
      };
      upstream.on('error', fail);
      upstream.on('response', (res) => {
        const out = {};
        for (const name of ['content-length', 'content-range', 'content-type']) {
          if (res.headers[name] !== undefined) out[name] = res.headers[name];
        }
        ctx.res.writeHead(res.statusCode, out);
        const streams = isGet ? [res, roadMeter(c), ctx.res] : [res, ctx.res];
        pipeline(...streams, (e) => (e ? fail() : resolve()));
      });
      if (isGet) upstream.end();
      else pipeline(ctx.req, roadMeter(c), upstream, (e) => e && fail());
    });
  }
  app.route('GET', /^\/direct\/data\//, forwardDirect);
  app.route('PUT', /^\/direct\/data\//, forwardDirect, { stream: true });

  app.route('GET', /^\/_control\/traffic\/[^/]+$/, (ctx) => {
    const key = decodeURIComponent(ctx.path.split('/')[3]);
    const of = (kind) => {
      const c = channels.get(`${key}/${kind}`);
      return c ? c.traffic : { bytes: 0, samples: [] };
    };
    ctx.json({ relay: of('server'), direct: of('direct') });
  });

  app.stateProviders.push(() => ({
    channels: [...channels.values()].map((c) => ({
      id: c.id, way: c.way, cancelled: c.cancelled, receiverDone: c.receiverDone,
      stored: c.stored, receiverHas: c.receiverHas, waiting: { send: !!c.waiting.send, recv: !!c.waiting.recv },
    })),
  }));
};
