'use strict';
// Keys on the API server: "key/create", "key/update/<key>", "key/search/<key>",
// and the thumbnail that an upload sends for a new key.

const { api } = require('../lib/api');

function fileList(body) {
  if (!Array.isArray(body.file)) return [];
  return body.file.map((f) => ({ name: String(f && f.name !== undefined ? f.name : ''), size: Number(f && f.size) || 0 }));
}

module.exports.register = function register(app, store) {
  let counter = 0;
  const thumbnails = new Map();
  app.onReset(() => thumbnails.clear());

  const newKeyText = () => {
    for (;;) {
      const k = String(100000 + ((Date.now() + ++counter * 7919) % 900000));
      if (!store.keys.has(k)) return k;
    }
  };

  const keyReply = (record) => ({
    key: record.key,
    server: `${app.baseUrl()}relay/`,
    link: `${app.baseUrl()}l/${record.key}`,
    created_time: record.created_time,
    expires_time: record.expires_time,
    thumbnail_url: `${app.baseUrl()}thumbnail/${record.key}`,
  });

  api(app, store, 'key/create', (ctx) => {
    const b = ctx.body;
    const now = Math.floor(Date.now() / 1000);
    const mode = ['direct', 'upload', 'hybrid'].includes(b.mode) ? b.mode : 'direct';
    const lifetime = mode === 'upload' && b.timeout > 0 ? b.timeout : app.config.keyLifetime || 600;
    const record = {
      key: newKeyText(),
      mode,
      created_time: now,
      expires_time: now + lifetime,
      device_id: ctx.identity.device.device_id,
      user_id: ctx.identity.user ? ctx.identity.user.user_id : null,
      files: fileList(b),
      region: b.region || '',
      watch: !!b.watch,
      secure: b.secure || 0,
      uploaded: false,
    };
    store.keys.set(record.key, record);
    ctx.json(keyReply(record));
  });

  api(app, store, 'key/update/*', (ctx) => {
    const record = store.keys.get(ctx.params[0]);
    if (!record) return ctx.json({ error: 'no_exist_key' }, 404);
    if (record.device_id !== ctx.identity.device.device_id) return ctx.json({ error: 'not_owner' }, 403);
    record.files = fileList(ctx.body);
    ctx.json(keyReply(record));
  });

  api(app, store, 'key/search/*', (ctx) => {
    const record = store.keys.get(ctx.params[0]);
    if (!record || record.expires_time * 1000 < Date.now()) return ctx.json({ error: 'no_exist_key' }, 404);
    ctx.json({
      key: record.key,
      server: `${app.baseUrl()}relay/`,
      mode: record.mode,
      created_time: record.created_time,
      expires_time: record.expires_time,
      device_id: record.device_id,
      file_number: record.files.length,
      file_size: record.files.reduce((s, f) => s + f.size, 0),
      is_link_sharing: !!record.is_link_sharing,
      terms_url: record.terms_url || '',
      ...(record.is_link_sharing ? { authz_key: record.authz_key || '' } : {}),
    });
  });

  // The thumbnail of a key: PUT by the uploader, GET by anyone who knows the key.
  app.route('PUT', /^\/thumbnail\/[^/]+$/, async (ctx) => {
    const key = ctx.path.split('/')[2];
    if (!store.keys.has(key)) return ctx.send(404, '');
    thumbnails.set(key, { type: ctx.header('content-type') || '', bytes: ctx.rawBody });
    ctx.send(200, '');
  });
  app.route('GET', /^\/thumbnail\/[^/]+$/, (ctx) => {
    const t = thumbnails.get(ctx.path.split('/')[2]);
    if (!t) return ctx.send(404, '');
    ctx.send(200, t.bytes, 'image/jpeg');
  });
  app.stateProviders.push(() => ({
    keys: [...store.keys.values()],
    thumbnails: [...thumbnails.entries()].map(([k, t]) => ({ key: k, type: t.type, size: t.bytes.length })),
  }));
};
