'use strict';
// The control interface for tests and the demo: recorded requests, fault
// rules, configuration, users, tokens and a dump of the state. Requests to
// /_control/ are never recorded and never meet a fault.

module.exports.register = function register(app, store) {
  app.route('GET', '/_control/requests', (ctx) => {
    const prefix = ctx.url.searchParams.get('path') || '';
    ctx.json(app.requests.filter((r) => r.path.startsWith(prefix)));
  });
  app.route('DELETE', '/_control/requests', (ctx) => {
    app.requests = [];
    ctx.json({});
  });

  // A fault rule: { method?, path?, prefix?, skip?, times?, status?, body?, delayMs?,
  // drop?: "before" | "reply", dropAfterBytes? (honoured by the data routes) }.
  app.route('POST', '/_control/faults', (ctx) => {
    const rules = Array.isArray(ctx.body) ? ctx.body : [ctx.body];
    for (const r of rules) app.faults.push(Object.assign({}, r));
    ctx.json({ faults: app.faults.length });
  });
  app.route('GET', '/_control/faults', (ctx) => ctx.json(app.faults));
  app.route('DELETE', '/_control/faults', (ctx) => {
    app.faults = [];
    ctx.json({});
  });

  app.route('GET', '/_control/config', (ctx) => ctx.json(app.config));
  app.route('POST', '/_control/config', (ctx) => {
    Object.assign(app.config, ctx.body || {});
    ctx.json(app.config);
  });

  app.route('POST', '/_control/reset', (ctx) => {
    app.reset();
    ctx.json({});
  });

  app.route('POST', '/_control/users', (ctx) => {
    const b = ctx.body || {};
    if (!b.user_id) return ctx.json({ error: 'user_id missing' }, 400);
    ctx.json(store.addUser(b));
  });
  app.route('POST', '/_control/tokens/revoke', (ctx) => {
    ctx.json({ revoked: store.revokeTokens(ctx.body || {}) });
  });

  app.route('GET', '/_control/state', (ctx) => {
    const state = {
      devices: [...store.devices.values()],
      users: [...store.users.values()],
      tokens: [...store.tokens.values()],
    };
    for (const provide of app.stateProviders || []) Object.assign(state, provide());
    ctx.json(state);
  });

  app.route('GET', '/_control/ping', (ctx) => ctx.json({ port: app.port }));
};
