// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the Quorvel developers
// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Needs the quorvel package (bindings/node), which
// carries the library: npm install quorvel-<version>.tgz.
'use strict';
const { Quorvel } = require('quorvel');

/** @param {string} message */
function fail(message) {
    console.error(message);
    process.exit(1);
}

const note = 'Grüße, 世界 ✓';
const quoted = "it's here";     // a quote would end an SQL literal: bound, never spliced
const db = new Quorvel();       // the package's library; or new Quorvel('/path/to/libquorvel.so.2')
const folder = process.argv[2];
if (!db.setDbPath('notes.db') || (folder !== undefined && !db.setCustomPath(folder)))
    fail(`cannot set the location: ${db.lastError}`);
if (!db.createTable('CREATE TABLE IF NOT EXISTS notes(body TEXT);'))
    fail(db.lastError);
const before = db.countRows('SELECT count(*) FROM notes;');
for (const text of [quoted, note]) {
    if (!db.updateValue('INSERT INTO notes VALUES (?);', text))   // the text is bound to the ?
        fail(db.lastError);     // the change was not made; this says why
}
const lastId = db.lastInsertRowid;    // the rowid the last insert gave its row
// A Number (countRows throws beyond 2^53 - 1; countRowsBigInt gives any).
const count = db.countRows('SELECT count(*) FROM notes;');
const previous = db.getData('SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;');
const last = db.getData('SELECT body FROM notes WHERE rowid = ?;', lastId);
if (count !== before + 2 || previous !== quoted || last !== note)
    fail(`unexpected: ${count} notes, last: ${last}`);
console.log(`${db.getDbPath()}: ${count} notes, last: ${last}`);
