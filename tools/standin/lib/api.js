'use strict';
// Routes of the API server under /api/v1/: every request must carry the
// configured "Quorlen-Key", and most a valid "Bearer" access token.

const API_PREFIX = '/api/v1/';

// api(app, store, 'key/create', handler, { auth: 'token' | 'user' | 'none' })
// A path may end in '/*' to take one or more further segments (ctx.params).
function api(app, store, path, handler, options = {}) {
  const auth = options.auth || 'token';
  let matcher = API_PREFIX + path;
  if (path.endsWith('/*')) {
    const base = (API_PREFIX + path.slice(0, -2)).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    matcher = new RegExp(`^${base}/(.+)$`);
  }
  app.route('POST', matcher, async (ctx) => {
    if (app.config.apiKey && ctx.header('quorlen-key') !== app.config.apiKey) {
      return ctx.json({ error: 'invalid_api_key' }, 403);
    }
    if (ctx.body === null) return ctx.json({ error: 'invalid_json' }, 400);
    if (matcher instanceof RegExp) {
      ctx.params = matcher.exec(ctx.path)[1].split('/').map((s) => decodeSegment(s));
    }
    if (auth !== 'none') {
      ctx.identity = store.identify(ctx.header('authorization'));
      if (!ctx.identity) return ctx.json({ error: 'invalid_token' }, 401);
      if (auth === 'user' && !ctx.identity.user) return ctx.json({ error: 'invalid_auth_type' }, 403);
    }
    return handler(ctx);
  });
}

// Path segments are form-encoded by the engine: "+" is a space.
function decodeSegment(s) {
  try {
    return decodeURIComponent(s.replace(/\+/g, '%20'));
  } catch (e) {
    return s;
  }
}

module.exports = { api, API_PREFIX, decodeSegment };
