'use strict';
// The quorlen module: the native addon that `npm install` builds into build/.
// QUORLEN_ADDON names another build's addon instead; the sanitizer builds set
// it for their own runs of the module's tests.
const path = require('node:path');

module.exports = require(process.env.QUORLEN_ADDON
  ? path.resolve(process.env.QUORLEN_ADDON)
  : './build/quorlen.node');
