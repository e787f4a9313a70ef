'use strict';
// The stand-in's memory: devices, users and access tokens. Nothing is kept on
// disk; a reset empties it all.

const crypto = require('crypto');

function randomText(bytes = 12) {
  return crypto.randomBytes(bytes).toString('hex');
}

class Store {
  constructor() {
    this.reset();
  }

  reset() {
    this.devices = new Map(); // device id -> device record
    this.users = new Map(); // user id -> { user_id, password, provider, user_token, user_name, email }
    this.tokens = new Map(); // access token -> { device_id, user_id, issued }
    // key text -> { key, mode: "direct" | "upload" | "hybrid", server, created_time, expires_time,
    //   device_id (the sender), user_id, files: [{ name, size }], link, thumbnail_url, uploaded }
    this.keys = new Map();
    this.deviceCounter = 0;
  }

  createDevice(fields) {
    const id = `dev${++this.deviceCounter}-${randomText(4)}`;
    const device = Object.assign({ device_id: id, password: randomText(16), user_id: null, created: Date.now() }, fields);
    this.devices.set(id, device);
    return device;
  }

  issueToken(deviceId, userId) {
    const token = randomText(20);
    this.tokens.set(token, { device_id: deviceId, user_id: userId || null, issued: Date.now() });
    return token;
  }

  revokeTokens(filter = {}) {
    let n = 0;
    for (const [token, t] of this.tokens) {
      if (filter.device_id && t.device_id !== filter.device_id) continue;
      this.tokens.delete(token);
      n++;
    }
    return n;
  }

  // The device and user that a "Bearer" header names, or null.
  identify(authorization) {
    const m = /^Bearer (.+)$/.exec(authorization || '');
    if (!m) return null;
    const t = this.tokens.get(m[1]);
    if (!t) return null;
    const device = this.devices.get(t.device_id);
    if (!device) return null;
    return { token: m[1], device, user: t.user_id ? this.users.get(t.user_id) || null : null };
  }

  // The device that a "Basic" header names with its right password, or null.
  deviceByBasic(authorization) {
    const m = /^Basic (.+)$/.exec(authorization || '');
    if (!m) return null;
    const text = Buffer.from(m[1], 'base64').toString('utf8');
    const colon = text.indexOf(':');
    if (colon < 0) return null;
    const device = this.devices.get(text.slice(0, colon));
    return device && device.password === text.slice(colon + 1) ? device : null;
  }

  addUser(user) {
    const record = Object.assign({ password: '', provider: 0, user_token: '', user_name: '' }, user);
    this.users.set(record.user_id, record);
    return record;
  }

  // A device as the API server describes it in device lists.
  describeDevice(device, baseUrl) {
    return {
      device_id: device.device_id,
      device_name: device.device_name || device.model_number || 'standin device',
      profile_name: device.profile_name || '',
      os_type: device.os_type || '',
      has_pushid: !!device.push_id,
      profile_url: device.picture ? `${baseUrl}pictures/${device.device_id}` : '',
    };
  }
}

module.exports = { Store, randomText };
