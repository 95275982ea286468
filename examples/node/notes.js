// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Needs koffi (npm install koffi).
'use strict';
const koffi = require('koffi');

const lib = koffi.load(process.env.QUORVEL_LIBRARY || 'libquorvel.so.2');
// bool is C's one-byte bool; const char * texts are UTF-8, copied into a
// JavaScript string by koffi when the call returns.
const SetDBPath = lib.func('bool SetDBPath(const char *name)');
const SetCustomPath = lib.func('bool SetCustomPath(const char *folder)');
const GetDBPath = lib.func('const char *GetDBPath(void)');
const CreateTableinDB = lib.func('bool CreateTableinDB(const char *sql)');
const UpdateValueinDB = lib.func('bool UpdateValueinDB(const char *sql)');
const CountRowsinDB = lib.func('int64_t CountRowsinDB(const char *sql)');
const GetDATAfromDB = lib.func('const char *GetDATAfromDB(const char *sql)');
// A value for parameter INDEX of this thread's next data call.
const QuorvelBindText = lib.func('bool QuorvelBindText(int index, const char *value)');

// koffi gives an int64_t as a Number when it fits one exactly and as a
// BigInt beyond 2^53: take it as a BigInt either way.
const countRows = (sql) => BigInt(CountRowsinDB(sql));

function fail(message) {
    console.error(message);
    process.exit(1);
}

// Each text is a value bound to the ?, never spliced into the SQL.
const insert = (text) =>
    QuorvelBindText(1, text) && UpdateValueinDB('INSERT INTO notes VALUES (?);');

const note = 'Grüße, 世界 ✓';
const quoted = "it's here";     // a quote ends an SQL literal
const folder = process.argv[2];
if (!SetDBPath('notes.db') || (folder !== undefined && !SetCustomPath(folder)) ||
    !CreateTableinDB('CREATE TABLE IF NOT EXISTS notes(body TEXT);'))
    fail(`cannot set up ${GetDBPath()}`);
const before = countRows('SELECT count(*) FROM notes;');
if (!insert(quoted) || !insert(note))
    fail('insert failed');
const count = countRows('SELECT count(*) FROM notes;');
const previous = GetDATAfromDB('SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;');
const last = GetDATAfromDB('SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;');
if (count !== before + 2n || previous !== quoted || last !== note)
    fail(`unexpected: ${count} notes, last: ${last}`);
console.log(`${GetDBPath()}: ${count} notes, last: ${last}`);
