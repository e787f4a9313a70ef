'use strict';
// The push server under /push/v1/ and the pushed keys of the API server.
//
// Each device has a queue of messages and a list of items. "sub" is the long
// poll: it answers the oldest message at once, or holds the request until a
// message comes or `pushHoldMs` (configurable, 55 s by default, below the
// client's shortest time-out) has passed, and then answers 504. "get" answers
// the device's items; a "recv_key" item stays until the device replies to
// that key, every other item is answered once.
//
// Other modules reach a device through app.pushToDevice(deviceId, message, item)
// (either may be null). Pushing a key gives the target the message
// {"action":"recv_key","key":K} and the item {"key":K,"action":"recv_key"}.

const { api } = require('../lib/api');

const PUSH_PREFIX = '/push/v1/';
const DEFAULT_HOLD_MS = 55000;

module.exports.register = function register(app, store) {
  const clear = () => {
    for (const q of (store.pushQueues || new Map()).values()) {
      for (const w of q.waiters.slice()) w.answer(504, { error: 'timeout' });
    }
    store.pushQueues = new Map(); // device id -> { messages: [], items: [], waiters: [] }
    // target device id -> Map key -> { key, sender_device_id, comment, thumbnail, sent_time, status }
    store.pushedKeys = new Map();
  };
  clear();
  app.onReset(clear);

  const queueOf = (deviceId) => {
    let q = store.pushQueues.get(deviceId);
    if (!q) store.pushQueues.set(deviceId, (q = { messages: [], items: [], waiters: [] }));
    return q;
  };

  app.pushToDevice = (deviceId, message, item) => {
    const q = queueOf(deviceId);
    if (item) q.items.push(Object.assign({}, item));
    if (message) {
      const waiter = q.waiters[0];
      if (waiter) waiter.answer(200, message);
      else q.messages.push(Object.assign({}, message));
    }
  };

  // The push server knows the device by its access token, or by its
  // credentials while it has none.
  const pushDevice = (ctx) => {
    const identity = store.identify(ctx.header('authorization'));
    return identity ? identity.device : store.deviceByBasic(ctx.header('authorization'));
  };

  app.route('POST', `${PUSH_PREFIX}get`, (ctx) => {
    const device = pushDevice(ctx);
    if (!device) return ctx.json({ error: 'invalid_token' }, 401);
    const q = queueOf(device.device_id);
    const items = q.items;
    q.items = items.filter((i) => i.action === 'recv_key');
    ctx.json(items);
  });

  app.route('POST', `${PUSH_PREFIX}sub`, (ctx) => {
    const device = pushDevice(ctx);
    if (!device) return ctx.json({ error: 'invalid_token' }, 401);
    const q = queueOf(device.device_id);
    if (q.messages.length) return ctx.json(q.messages.shift());
    return new Promise((resolve) => {
      const waiter = {
        answer(status, body) {
          const i = q.waiters.indexOf(waiter);
          if (i < 0) return;
          q.waiters.splice(i, 1);
          clearTimeout(waiter.timer);
          if (status) ctx.json(body, status);
          resolve();
        },
      };
      const hold = app.config.pushHoldMs === undefined ? DEFAULT_HOLD_MS : Number(app.config.pushHoldMs);
      waiter.timer = setTimeout(() => waiter.answer(504, { error: 'timeout' }), hold);
      // A client that gives up (time-out, cancel) leaves the queue.
      ctx.res.on('close', () => waiter.answer(0, null));
      q.waiters.push(waiter);
    });
  });

  const keyFigures = (record) => {
    const files = Array.isArray(record.files) ? record.files : [];
    return { file_number: files.length, file_size: files.reduce((sum, f) => sum + (Number(f.size) || 0), 0) };
  };

  // Longer paths first: "key/push/*" would take them too.
  api(app, store, 'key/push/query/*', (ctx) => {
    const pushed = (store.pushedKeys.get(ctx.identity.device.device_id) || new Map()).get(ctx.params[0]);
    const record = pushed && store.keys.get(pushed.key);
    if (!record) return ctx.json({ error: 'no_exist_key' }, 404);
    const sender = store.devices.get(pushed.sender_device_id);
    const described = sender ? store.describeDevice(sender, app.baseUrl()) : {};
    const reply = Object.assign({ key: record.key, expires_time: record.expires_time || 0 }, keyFigures(record), {
      comment: pushed.comment,
      sent_time: pushed.sent_time,
      device_id: pushed.sender_device_id,
      device_name: described.device_name || '',
      profile_name: described.profile_name || '',
      os_type: described.os_type || '',
    });
    // The sender's inline thumbnail, and where the key's own thumbnail is kept.
    if (pushed.thumbnail) reply.thumbnail = pushed.thumbnail;
    reply.thumbnail_url = record.thumbnail_url || `${app.baseUrl()}thumbnail/${encodeURIComponent(record.key)}`;
    ctx.json(reply);
  });

  api(app, store, 'key/push/reply/*', (ctx) => {
    const deviceId = ctx.identity.device.device_id;
    const pushed = (store.pushedKeys.get(deviceId) || new Map()).get(ctx.params[0]);
    if (!pushed) return ctx.json({ error: 'no_exist_key' }, 404);
    const status = ctx.body.status;
    if (status !== 'accept' && status !== 'ignore') return ctx.json({ error: 'invalid_status' }, 400);
    pushed.status = status;
    const q = queueOf(deviceId);
    q.items = q.items.filter((i) => !(i.action === 'recv_key' && i.key === pushed.key));
    ctx.json({});
  });

  // "key/push/<key>/<target device id>" with an optional "comment" and a
  // base64 "thumbnail".
  api(app, store, 'key/push/*', (ctx) => {
    if (ctx.params.length !== 2) return ctx.json({ error: 'not_found' }, 404);
    const [key, targetId] = ctx.params;
    if (!store.keys.has(key)) return ctx.json({ error: 'no_exist_key' }, 404);
    if (!store.devices.has(targetId)) return ctx.json({ error: 'invalid_device_id' });
    let forTarget = store.pushedKeys.get(targetId);
    if (!forTarget) store.pushedKeys.set(targetId, (forTarget = new Map()));
    forTarget.set(key, {
      key,
      sender_device_id: ctx.identity.device.device_id,
      comment: typeof ctx.body.comment === 'string' ? ctx.body.comment : '',
      thumbnail: typeof ctx.body.thumbnail === 'string' ? ctx.body.thumbnail : '',
      sent_time: Math.floor(Date.now() / 1000),
      status: 'pending',
    });
    const q = queueOf(targetId);
    q.items = q.items.filter((i) => !(i.action === 'recv_key' && i.key === key));
    app.pushToDevice(targetId, { action: 'recv_key', key }, { key, action: 'recv_key' });
    ctx.json({ received_device_id: targetId });
  });

  // For tests: a key record ({key, mode, device_id, user_id, files, expires_time,
  // thumbnail_url, ...}; a missing key gets a fresh one), and a push message
  // or item for a device ({device_id, message, item, count}).
  app.route('POST', '/_control/keys', (ctx) => {
    const b = ctx.body || {};
    const now = Math.floor(Date.now() / 1000);
    const record = Object.assign({ key: String(100000 + Math.floor(Math.random() * 900000)), mode: 'direct',
                                   server: '', created_time: now, expires_time: now + 600, device_id: '',
                                   user_id: null, files: [], link: '', thumbnail_url: '', uploaded: false }, b);
    store.keys.set(record.key, record);
    ctx.json(record);
  });
  app.route('POST', '/_control/push', (ctx) => {
    const b = ctx.body || {};
    if (!b.device_id) return ctx.json({ error: 'device_id missing' }, 400);
    for (let i = 0; i < (b.count || 1); i++) app.pushToDevice(b.device_id, b.message || null, b.item || null);
    const q = queueOf(b.device_id);
    ctx.json({ messages: q.messages.length, items: q.items.length, waiters: q.waiters.length });
  });

  app.stateProviders.push(() => ({
    push: Object.fromEntries([...store.pushQueues].map(([id, q]) => [id,
      { messages: q.messages, items: q.items, waiters: q.waiters.length }])),
    pushedKeys: Object.fromEntries([...store.pushedKeys].map(([id, m]) => [id, [...m.values()]])),
  }));
};
