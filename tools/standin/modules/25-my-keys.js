'use strict';
// A user's own keys on the API server: "user/key/list", "key/relay/query/<key>"
// (the key's record and the relay server that holds its files), "key/renew/<key>"
// and "key/delete/<key>"; and the relay server's answer to a key query, the
// "query" step at /relay/query. A key that has expired is one the service
// does not know: 404, or "wrong_key" from the relay.

const { api } = require('../lib/api');

module.exports.register = function register(app, store) {
  const now = () => Math.floor(Date.now() / 1000);
  const lifetime = () => app.config.keyLifetime || 600;

  const liveKey = (key) => {
    const record = store.keys.get(key);
    return record && record.expires_time * 1000 >= Date.now() ? record : null;
  };

  const filesOf = (record) => (Array.isArray(record.files) ? record.files : []);

  // A key as the API server describes it in lists and queries.
  const describeKey = (record) => ({
    key: record.key,
    mode: record.mode,
    created_time: record.created_time,
    expires_time: record.expires_time,
    device_id: record.device_id,
    file_number: filesOf(record).length,
    file_size: filesOf(record).reduce((sum, f) => sum + (Number(f.size) || 0), 0),
    thumbnail_url: record.thumbnail_url || `${app.baseUrl()}thumbnail/${encodeURIComponent(record.key)}`,
    uploaded: !!record.uploaded,
  });

  // The key of a one-key path, or null after answering 404 for it. Only the
  // device that made a key, or its user, may change it.
  const ownKey = (ctx) => {
    const record = ctx.params.length === 1 ? liveKey(ctx.params[0]) : null;
    if (!record) {
      ctx.json({ error: 'no_exist_key' }, 404);
      return null;
    }
    const { device, user } = ctx.identity;
    if (record.device_id !== device.device_id && !(user && record.user_id === user.user_id)) {
      ctx.json({ error: 'not_owner' }, 403);
      return null;
    }
    return record;
  };

  api(app, store, 'user/key/list', (ctx) => {
    const userId = ctx.identity.user.user_id;
    const keys = [...store.keys.values()]
      .filter((r) => r.user_id === userId && liveKey(r.key))
      .sort((a, b) => a.created_time - b.created_time);
    ctx.json({ keys: keys.map(describeKey) });
  }, { auth: 'user' });

  api(app, store, 'key/relay/query/*', (ctx) => {
    const record = ctx.params.length === 1 ? liveKey(ctx.params[0]) : null;
    if (!record) return ctx.json({ error: 'no_exist_key' }, 404);
    return ctx.json(Object.assign(describeKey(record), { server: `${app.baseUrl()}relay/` }));
  });

  api(app, store, 'key/renew/*', (ctx) => {
    const record = ownKey(ctx);
    if (!record) return;
    record.updated_time = now();
    record.expires_time = record.updated_time + lifetime();
    ctx.json({ key: record.key, expires_time: record.expires_time, updated_time: record.updated_time });
  });

  api(app, store, 'key/delete/*', (ctx) => {
    const record = ownKey(ctx);
    if (!record) return;
    store.keys.delete(record.key);
    ctx.json({});
  });

  // The relay knows the device by its Basic credentials, as for every mode step.
  app.route('POST', '/relay/query', (ctx) => {
    const body = ctx.body || {};
    if (!store.deviceByBasic(ctx.header('authorization'))) return ctx.json({ error: 'invalid_device' }, 401);
    const record = liveKey(String(body.key || ''));
    if (!record) return ctx.json({ state: 'wrong_key' });
    return ctx.json({
      state: 'query',
      file: filesOf(record).map((f) => ({ name: String(f.name), size: Number(f.size) || 0, time: Number(f.time) || 0 })),
    });
  });
};
