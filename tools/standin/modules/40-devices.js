'use strict';
// The user's devices, the friend search and profile pictures.
//
// A device joins its user's device list when it logs in as that user and
// leaves it when it logs out (or logs in as someone else); a device token of
// its own does not take it off the list. The user's other devices hear of each
// change through the push server ("register_mydevice", "unregister_mydevice").
//
// Profile pictures: "device/upload/profile" answers a one-use "upload_url" on
// this server; a PUT of the bytes there becomes the device's picture, served
// back at /pictures/<device id> and named as "profile_url" in device lists.

const { api, API_PREFIX } = require('../lib/api');
const { randomText } = require('../lib/store');

module.exports.register = function register(app, store) {
  const clear = () => {
    store.userDevices = new Map(); // user id -> Set of device ids, in joining order
    store.pictureUploads = new Map(); // upload token -> device id
  };
  clear();
  app.onReset(clear);

  const devicesOf = (userId) => {
    let set = store.userDevices.get(userId);
    if (!set) store.userDevices.set(userId, (set = new Set()));
    return set;
  };
  app.userDevices = (userId) => [...devicesOf(userId)].map((id) => store.devices.get(id)).filter(Boolean);

  const tellOthers = (userId, action, deviceId) => {
    if (!app.pushToDevice) return;
    for (const other of devicesOf(userId)) {
      if (other !== deviceId) app.pushToDevice(other, { action, device_id: deviceId });
    }
  };
  const leave = (userId, deviceId) => {
    if (devicesOf(userId).delete(deviceId)) tellOthers(userId, 'unregister_mydevice', deviceId);
  };
  const join = (userId, deviceId) => {
    for (const [other, set] of store.userDevices) if (other !== userId && set.has(deviceId)) leave(other, deviceId);
    const set = devicesOf(userId);
    if (set.has(deviceId)) return;
    set.add(deviceId);
    tellOthers(userId, 'register_mydevice', deviceId);
  };

  // Runs `after(ctx, identityBefore)` once the sign-in route has answered.
  const extend = (path, after) => {
    const route = app.routes.find((r) => r.method === 'POST' && r.path === API_PREFIX + path);
    if (!route) throw new Error(`no route ${path} to extend`);
    const inner = route.handler;
    route.handler = async (ctx) => {
      const before = store.identify(ctx.header('authorization'));
      await inner(ctx);
      if (ctx.res.statusCode === 200) after(ctx, before);
    };
  };
  for (const path of ['auth/user/login', 'auth/user/google', 'auth/user/facebook']) {
    extend(path, (ctx, before) => {
      if (before && before.device.user_id) join(before.device.user_id, before.device.device_id);
    });
  }
  extend('auth/logout', (ctx, before) => {
    if (before && before.user) leave(before.user.user_id, before.device.device_id);
  });

  const describe = (device) => store.describeDevice(device, app.baseUrl());

  api(app, store, 'user/device/list', (ctx) => {
    ctx.json({ device: app.userDevices(ctx.identity.user.user_id).map(describe) });
  }, { auth: 'user' });

  // {"device": [ids]} or {"device": null}: the known devices among the ids.
  api(app, store, 'friend/search', (ctx) => {
    const ids = Array.isArray(ctx.body.device) ? ctx.body.device : [];
    const found = ids.filter((id) => typeof id === 'string').map((id) => store.devices.get(id)).filter(Boolean);
    ctx.json({ device: found.map(describe) });
  });

  api(app, store, 'device/upload/profile', (ctx) => {
    const token = randomText(12);
    store.pictureUploads.set(token, ctx.identity.device.device_id);
    ctx.json({ upload_url: `${app.baseUrl()}pictures/upload/${token}` });
  });

  app.route('PUT', /^\/pictures\/upload\/[0-9a-f]+$/, (ctx) => {
    const token = ctx.path.split('/').pop();
    const device = store.devices.get(store.pictureUploads.get(token));
    if (!device) return ctx.send(404, '');
    store.pictureUploads.delete(token);
    device.picture = ctx.rawBody;
    device.picture_type = ctx.header('content-type') || '';
    ctx.send(200, '');
  });

  app.route('GET', /^\/pictures\/[^/]+$/, (ctx) => {
    const device = store.devices.get(decodeURIComponent(ctx.path.split('/').pop()));
    if (!device || !device.picture) return ctx.send(404, 'no picture');
    ctx.send(200, device.picture, 'image/jpeg');
  });

  app.stateProviders.push(() => ({
    userDevices: Object.fromEntries([...store.userDevices].map(([u, set]) => [u, [...set]])),
  }));
};
