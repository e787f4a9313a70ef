'use strict';
// The partner share service of link-sharing downloads:
//   POST /partner/register     the registration address: with the partner
//                              authorisation key as "Authorization", a new
//                              member {uid, refresh_token, access_token, urls}
//   POST /authorization        the share server: a new access token for the
//                              "Uid" and "Refresh-Token" headers (400 otherwise)
//   GET  /download/<key>       the share server: the key's "contents", whose
//                              "original" URLs lead to /partner/files/ here
//   GET  /partner/files/<key>/<index>   a file's bytes, Range honoured
// The share server sits at the root of the stand-in, as "urls" names it
// (scheme http, address 127.0.0.1, this port; config partnerUrls replaces the
// whole object). A refused access token is answered 200 with rcode
// "4000400112", a key the share server does not know with rcode "4000201016".
// Every request is recorded with its headers (/_control/requests).
//
// Control: POST /_control/partner/shares {key, files: [{name, path | text |
// size, original?}], device_id?} makes a shared link: the share and a key
// record that the API server's "key/search" answers with "is_link_sharing"
// and "authz_key". POST /_control/partner/revoke {access?, refresh?} makes the
// members' access tokens (default) or refresh tokens invalid.

const fs = require('fs');
const { randomText } = require('../lib/store');

const RCODE_OK = '0';
const RCODE_ACCESS_TOKEN_REFUSED = '4000400112';
const RCODE_REFRESH_TOKEN_REFUSED = '4000400111';
const RCODE_UNKNOWN_KEY = '4000201016';

module.exports.register = function register(app, store) {
  // One authorisation key for the whole partner service, as the API server
  // hands it out with every shared link.
  const authKey = `authz-${randomText(12)}`;
  let members; // uid -> { uid, refresh, access: Set, ext_user_info }
  let shares; // lower-cased key -> { key, files: [{ name, size, path, data, original }] }
  const reset = () => {
    members = new Map();
    shares = new Map();
  };
  reset();
  app.onReset(reset);

  const shareUrls = () => (app.config.partnerUrls !== undefined ? app.config.partnerUrls
    : { scheme: 'http', address: '127.0.0.1', port: app.port });

  // The member that the request's "Authorization" and "Uid" name, or null.
  function memberOf(ctx) {
    if (ctx.header('authorization') !== authKey) return null;
    return members.get(ctx.header('uid') || '') || null;
  }

  app.route('POST', '/partner/register', (ctx) => {
    if (ctx.header('authorization') !== authKey) return ctx.json({ rcode: '4000100001' }, 401);
    const body = ctx.body || {};
    const member = {
      uid: `pu-${randomText(6)}`,
      refresh: `rt-${randomText(16)}`,
      access: new Set([`at-${randomText(16)}`]),
      ext_user_info: body.ext_user_info || null,
      pkg: body.pkg || null,
    };
    members.set(member.uid, member);
    return ctx.json({
      rcode: RCODE_OK,
      uid: member.uid,
      refresh_token: member.refresh,
      access_token: [...member.access][0],
      urls: shareUrls(),
    });
  });

  app.route('POST', '/authorization', (ctx) => {
    const member = memberOf(ctx);
    if (!member || !member.refresh || ctx.header('refresh-token') !== member.refresh) {
      return ctx.json({ rcode: RCODE_REFRESH_TOKEN_REFUSED }, 400);
    }
    const token = `at-${randomText(16)}`;
    member.access.add(token);
    return ctx.json({ rcode: RCODE_OK, access_token: token });
  });

  const fileUrl = (share, i) => `${app.baseUrl()}partner/files/${encodeURIComponent(share.key)}/${i}`;

  app.route('GET', /^\/download\/[^/]+$/, (ctx) => {
    const member = memberOf(ctx);
    if (!member || !member.access.has(ctx.header('access-token') || '')) {
      return ctx.json({ rcode: RCODE_ACCESS_TOKEN_REFUSED });
    }
    let key;
    try {
      key = decodeURIComponent(ctx.path.split('/')[2]);
    } catch (e) {
      key = '';
    }
    const share = shares.get(key.toLowerCase());
    if (!share) return ctx.json({ rcode: RCODE_UNKNOWN_KEY });
    return ctx.json({
      rcode: RCODE_OK,
      contents: share.files.map((f, i) => ({ name: f.name, size: f.size, original: f.original || fileUrl(share, i) })),
    });
  });

  app.route('GET', /^\/partner\/files\/[^/]+\/\d+$/, (ctx) => new Promise((resolve) => {
    const [, , , key, index] = ctx.path.split('/');
    const share = shares.get(decodeURIComponent(key).toLowerCase());
    const f = share && share.files[Number(index)];
    if (!f || f.original) {
      ctx.send(404, '');
      return resolve();
    }
    const m = /^bytes=(\d+)-/.exec(ctx.header('range') || '');
    const start = Math.min(m ? Number(m[1]) : 0, f.size);
    const headers = { 'Content-Length': f.size - start, 'Content-Type': 'application/octet-stream' };
    if (start > 0) headers['Content-Range'] = `bytes ${start}-${f.size - 1}/${f.size}`;
    ctx.res.writeHead(start > 0 ? 206 : 200, headers);
    if (start >= f.size) {
      ctx.res.end();
      return resolve();
    }
    if (f.data) {
      ctx.res.end(f.data.subarray(start));
      return resolve();
    }
    const stream = fs.createReadStream(f.path, { start, end: f.size - 1 });
    stream.on('error', () => ctx.res.destroy());
    ctx.res.on('close', () => {
      stream.destroy();
      resolve();
    });
    stream.pipe(ctx.res);
    return undefined;
  }));

  app.route('POST', '/_control/partner/shares', (ctx) => {
    const b = ctx.body || {};
    if (!b.key) return ctx.json({ error: 'key missing' }, 400);
    const files = (Array.isArray(b.files) ? b.files : []).map((f) => {
      const file = { name: f.name === undefined ? '' : f.name, original: f.original || '' };
      if (f.path) {
        file.path = f.path;
        file.size = fs.statSync(f.path).size;
      } else if (f.text !== undefined) {
        file.data = Buffer.from(String(f.text), 'utf8');
        file.size = file.data.length;
      } else {
        file.size = Number(f.size) || 0;
      }
      return file;
    });
    const key = String(b.key);
    shares.set(key.toLowerCase(), { key, files });
    const now = Math.floor(Date.now() / 1000);
    store.keys.set(key, {
      key, mode: 'upload', server: '', created_time: now, expires_time: now + 600,
      device_id: b.device_id || 'sharer-device', user_id: null,
      files: files.map((f) => ({ name: String(f.name), size: f.size })),
      link: '', thumbnail_url: '', uploaded: true,
      is_link_sharing: true, authz_key: authKey, terms_url: `${app.baseUrl()}terms`,
    });
    return ctx.json({ key, authz_key: authKey });
  });

  app.route('POST', '/_control/partner/revoke', (ctx) => {
    const b = ctx.body || {};
    let n = 0;
    for (const member of members.values()) {
      if (b.access !== false) {
        n += member.access.size;
        member.access.clear();
      }
      if (b.refresh) {
        member.refresh = '';
        n++;
      }
    }
    return ctx.json({ revoked: n });
  });

  app.stateProviders.push(() => ({
    partner: {
      authz_key: authKey,
      members: [...members.values()].map((m) => ({
        uid: m.uid, refresh_token: m.refresh, access_tokens: [...m.access], ext_user_info: m.ext_user_info, pkg: m.pkg,
      })),
      shares: [...shares.values()].map((s) => ({ key: s.key, files: s.files.map((f) => ({ name: f.name, size: f.size })) })),
    },
  }));
};
