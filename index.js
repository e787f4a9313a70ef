'use strict';
// The quorlen module: the native addon that `npm install` builds into build/.
module.exports = require('./build/quorlen.node');
