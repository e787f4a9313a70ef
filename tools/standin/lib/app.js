'use strict';
// The stand-in's HTTP core: a small router, the record of every request, and
// the fault rules that a test installs through the control interface.

const http = require('http');
const { URL } = require('url');

class App {
  constructor(options = {}) {
    this.routes = [];
    this.requests = [];
    this.faults = [];
    this.verbose = !!options.verbose;
    this.config = Object.assign({ apiKey: 'standin-key' }, options.config || {});
    this.server = http.createServer((req, res) => this.dispatch(req, res));
    this.server.keepAliveTimeout = 5000;
    this.port = 0;
    this.resetHooks = [];
  }

  // route('POST', '/api/v1/device/create', handler) or route('GET', /^\/relay\/data\//, handler)
  // A handler gets (ctx) and either calls ctx.json()/ctx.send() or returns a
  // promise; a handler that wants the raw body stream sets { stream: true }.
  route(method, path, handler, options = {}) {
    this.routes.push({ method, path, handler, stream: !!options.stream });
  }

  onReset(fn) {
    this.resetHooks.push(fn);
  }

  reset() {
    this.requests = [];
    this.faults = [];
    for (const fn of this.resetHooks) fn();
  }

  findRoute(method, path) {
    for (const r of this.routes) {
      if (r.method !== '*' && r.method !== method) continue;
      if (typeof r.path === 'string' ? r.path === path : r.path.test(path)) return r;
    }
    return null;
  }

  // The first fault rule that matches takes effect; a rule with a count is
  // used up after that many requests. A rule with "state" matches only a JSON
  // body whose "state" is that word (a mode step).
  takeFault(method, path, ctx) {
    for (let i = 0; i < this.faults.length; i++) {
      const f = this.faults[i];
      if (f.method && f.method !== method) continue;
      if (f.path && !(f.prefix ? path.startsWith(f.path) : path === f.path)) continue;
      if (f.state !== undefined && !(ctx.body && ctx.body.state === f.state)) continue;
      if (f.skip > 0) {
        f.skip--;
        continue;
      }
      if (f.times !== undefined) {
        f.times--;
        if (f.times <= 0) this.faults.splice(i, 1);
      }
      return f;
    }
    return null;
  }

  async dispatch(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    const record = {
      seq: this.requests.length,
      time: Date.now(),
      method: req.method,
      path,
      query: url.search,
      headers: req.rawHeaders.reduce((acc, v, i, a) => (i % 2 ? acc : acc.concat([[v, a[i + 1]]])), []),
      body: null,
      bodyLength: 0,
    };
    const isControl = path.startsWith('/_control/');
    if (!isControl) this.requests.push(record);
    const route = this.findRoute(req.method, path);
    const ctx = new Context(this, req, res, url, record, null);
    try {
      // A route that streams its body meets its fault before the body is read;
      // any other after, so that a rule may match the body's "state".
      if (!route || !route.stream) {
        const body = await readBody(req);
        record.bodyLength = body.length;
        record.body = body.length <= 65536 ? body.toString('utf8') : null;
        ctx.rawBody = body;
      }
      const fault = isControl ? null : this.takeFault(req.method, path, ctx);
      ctx.fault = fault;
      if (fault) record.fault = true;
      if (fault && fault.delayMs) await sleep(fault.delayMs);
      if (fault && fault.drop === 'before') {
        req.socket.destroy();
        return;
      }
      if (fault && (fault.status !== undefined || fault.body !== undefined)) {
        ctx.send(fault.status || 200, fault.body === undefined ? '' : fault.body,
                 typeof fault.body === 'object' ? 'application/json' : 'text/plain');
        return;
      }
      if (fault && fault.drop === 'reply') {
        req.socket.destroy();
        return;
      }
      if (!route) {
        ctx.send(404, '');
        return;
      }
      await route.handler(ctx);
    } catch (e) {
      if (this.verbose) console.error('standin:', req.method, path, e && e.stack);
      if (!res.headersSent) ctx.send(500, { error: 'standin_failure', message: String(e && e.message) });
      else res.destroy();
    }
    if (this.verbose) console.error(`standin: ${req.method} ${path} -> ${res.statusCode}`);
  }

  listen(port, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  baseUrl() {
    return `http://127.0.0.1:${this.port}/`;
  }
}

class Context {
  constructor(app, req, res, url, record, fault) {
    this.app = app;
    this.req = req;
    this.res = res;
    this.url = url;
    this.path = url.pathname;
    this.record = record;
    this.fault = fault;
    this.rawBody = Buffer.alloc(0);
    this._json = undefined;
  }

  header(name) {
    return this.req.headers[name.toLowerCase()];
  }

  // The request body as JSON: {} for an empty body, null when it is not JSON.
  get body() {
    if (this._json === undefined) {
      const text = this.rawBody.toString('utf8');
      if (text.trim() === '') this._json = {};
      else {
        try {
          this._json = JSON.parse(text);
        } catch (e) {
          this._json = null;
        }
      }
    }
    return this._json;
  }

  send(status, body, type) {
    if (this.res.headersSent) return;
    let data = body;
    if (body !== null && typeof body === 'object' && !Buffer.isBuffer(body)) {
      data = JSON.stringify(body);
      type = 'application/json';
    }
    data = data === undefined || data === null ? '' : data;
    this.res.writeHead(status, { 'Content-Type': type || 'text/plain', 'Content-Length': Buffer.byteLength(data) });
    this.res.end(data);
  }

  json(body, status = 200) {
    this.send(status, body, 'application/json');
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
    req.on('aborted', () => resolve(Buffer.concat(chunks)));
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

module.exports = { App, Context, readBody, sleep };
