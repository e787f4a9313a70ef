'use strict';
// Nearby devices: a device publishes itself with its location and network for
// `nearbyTimeout` seconds (configurable, 300 by default), a search lists the
// other published devices near it, and a close withdraws it.
//
// "Near": both locations known and at most `nearbyRadiusKm` (1 by default)
// apart; a device without a location is near every other one.

const { api } = require('../lib/api');

const NETWORK_KEYS = ['os_type', 'network_type', 'device_ip', 'bssid', 'listen_port'];

function distanceKm(a, b) {
  const rad = (d) => (d * Math.PI) / 180;
  const dLat = rad(b.latitude - a.latitude);
  const dLon = rad(b.longitude - a.longitude);
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(rad(a.latitude)) * Math.cos(rad(b.latitude)) * Math.sin(dLon / 2) ** 2;
  return 2 * 6371 * Math.asin(Math.sqrt(h));
}

function located(body) {
  return typeof body.latitude === 'number' && typeof body.longitude === 'number';
}

module.exports.register = function register(app, store) {
  const clear = () => {
    store.nearby = new Map(); // device id -> { device_id, latitude, longitude, network, published, expires }
  };
  clear();
  app.onReset(clear);

  const recordOf = (deviceId, body) => {
    const network = {};
    for (const k of NETWORK_KEYS) if (body[k] !== undefined) network[k] = body[k];
    const record = { device_id: deviceId, network, published: Date.now() };
    if (located(body)) Object.assign(record, { latitude: body.latitude, longitude: body.longitude });
    return record;
  };

  api(app, store, 'device/nearby/publish', (ctx) => {
    const timeout = app.config.nearbyTimeout === undefined ? 300 : Number(app.config.nearbyTimeout);
    const record = recordOf(ctx.identity.device.device_id, ctx.body);
    record.expires = Date.now() + timeout * 1000;
    store.nearby.set(record.device_id, record);
    ctx.json({ timeout });
  });

  // The devices near the caller, those of "prefer_ids" first.
  api(app, store, 'device/nearby/search', (ctx) => {
    const me = recordOf(ctx.identity.device.device_id, ctx.body);
    const radius = app.config.nearbyRadiusKm === undefined ? 1 : Number(app.config.nearbyRadiusKm);
    const now = Date.now();
    const near = [...store.nearby.values()].filter((r) => r.device_id !== me.device_id && r.expires > now &&
      !(located(me) && located(r) && distanceKm(me, r) > radius));
    const preferred = Array.isArray(ctx.body.prefer_ids) ? ctx.body.prefer_ids : [];
    const rank = (r) => (preferred.includes(r.device_id) ? 0 : 1);
    near.sort((a, b) => rank(a) - rank(b));
    const devices = near.map((r) => store.devices.get(r.device_id)).filter(Boolean);
    ctx.json({ device: devices.map((d) => store.describeDevice(d, app.baseUrl())) });
  });

  api(app, store, 'device/nearby/close', (ctx) => {
    store.nearby.delete(ctx.identity.device.device_id);
    ctx.json({});
  });

  app.stateProviders.push(() => ({ nearby: [...store.nearby.values()] }));
};
