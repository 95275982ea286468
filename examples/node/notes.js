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

// koffi gives an int64_t as a Number when it fits one exactly and as a
// BigInt beyond 2^53: take it as a BigInt either way.
const countRows = (sql) => BigInt(CountRowsinDB(sql));

function fail(message) {
    console.error(message);
    process.exit(1);
}

const note = 'Grüße, 世界 ✓';
const folder = process.argv[2];
if (!SetDBPath('notes.db') || (folder !== undefined && !SetCustomPath(folder)) ||
    !CreateTableinDB('CREATE TABLE IF NOT EXISTS notes(body TEXT);'))
    fail(`cannot set up ${GetDBPath()}`);
const before = countRows('SELECT count(*) FROM notes;');
if (!UpdateValueinDB("INSERT INTO notes VALUES ('hello');") ||
    !UpdateValueinDB(`INSERT INTO notes VALUES ('${note}');`))
    fail('insert failed');
const count = countRows('SELECT count(*) FROM notes;');
const last = GetDATAfromDB('SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;');
if (count !== before + 2n || last !== note)
    fail(`unexpected: ${count} notes, last: ${last}`);
console.log(`${GetDBPath()}: ${count} notes, last: ${last}`);
