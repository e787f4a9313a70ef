#!/usr/bin/env node
'use strict';
// The stand-in service: one process on one loopback port that plays the API
// server, the push server and the relay server for tests and the demo. It
// keeps everything in memory and is no replacement for the real service.
//
//   node tools/standin/standin.js [--port N] [--port-file F] [--api-key K] [--verbose]
//
// Base URLs: API http://127.0.0.1:N/api/v1/, push http://127.0.0.1:N/push/v1/,
// control http://127.0.0.1:N/_control/.

const fs = require('fs');
const path = require('path');
const { App } = require('./lib/app');
const { Store } = require('./lib/store');

function parseArgs(argv) {
  const args = { port: 0, portFile: null, apiKey: 'standin-key', verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') args.port = Number(argv[++i]);
    else if (a === '--port-file') args.portFile = argv[++i];
    else if (a === '--api-key') args.apiKey = argv[++i];
    else if (a === '--verbose') args.verbose = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const app = new App({ verbose: args.verbose, config: { apiKey: args.apiKey } });
  const store = new Store();
  app.stateProviders = [];
  app.onReset(() => store.reset());
  const dir = path.join(__dirname, 'modules');
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort()) {
    require(path.join(dir, file)).register(app, store);
  }
  const port = await app.listen(args.port);
  if (args.portFile) {
    const tmp = `${args.portFile}.tmp`;
    fs.writeFileSync(tmp, String(port));
    fs.renameSync(tmp, args.portFile);
  }
  console.log(`standin listening on http://127.0.0.1:${port}/`);
  const stop = () => app.server.close(() => process.exit(0)) && setTimeout(() => process.exit(0), 500);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
