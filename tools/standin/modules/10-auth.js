'use strict';
// Sign-in of devices and users: device registration, device tokens, user
// login (own account or a social provider's token), device report, logout.

const { api } = require('../lib/api');

const DEVICE_FIELDS = ['profile_name', 'push_id', 'os_type', 'os_version', 'device_uid', 'model_number',
                       'manufacturer', 'mac_address', 'app_version', 'device_language', 'app_name'];

function deviceFields(body) {
  const out = {};
  for (const k of DEVICE_FIELDS) if (typeof body[k] === 'string') out[k] = body[k];
  return out;
}

module.exports.register = function register(app, store) {
  api(app, store, 'device/create', (ctx) => {
    const device = store.createDevice(deviceFields(ctx.body));
    ctx.json({ device_id: device.device_id, password: device.password });
  }, { auth: 'none' });

  api(app, store, 'auth/device', (ctx) => {
    const device = store.deviceByBasic(ctx.header('authorization'));
    if (!device) return ctx.json({ error: 'invalid_device' }, 401);
    device.user_id = null;
    ctx.json({ access_token: store.issueToken(device.device_id, null) });
  }, { auth: 'none' });

  const login = (provider) => (ctx) => {
    const b = ctx.body;
    const user = store.users.get(b.user_id || '');
    if (!user) return ctx.json({ error: 'invalid_user_id' });
    if ((user.provider || 0) !== provider) return ctx.json({ error: 'invalid_provider' });
    if (provider === 0 && user.password !== (b.password || '')) return ctx.json({ error: 'wrong_password' });
    if (provider !== 0 && user.user_token !== (b.user_token || '')) return ctx.json({ error: 'invalid_user_token' });
    const device = ctx.identity.device;
    device.user_id = user.user_id;
    ctx.json({ access_token: store.issueToken(device.device_id, user.user_id), user_id: user.user_id });
  };
  api(app, store, 'auth/user/login', login(0));
  api(app, store, 'auth/user/google', login(1));
  api(app, store, 'auth/user/facebook', login(2));

  api(app, store, 'device/update', (ctx) => {
    Object.assign(ctx.identity.device, deviceFields(ctx.body));
    const c = app.config;
    ctx.json({
      need_update: !!c.needUpdate,
      required_version: c.requiredVersion || '',
      update_message: c.updateMessage || '',
    });
  });

  api(app, store, 'auth/logout', (ctx) => {
    store.tokens.delete(ctx.identity.token);
    ctx.identity.device.user_id = null;
    ctx.json({});
  });
};
