// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the Quorvel developers
//
// The binding's session against the library it finds (the package's own
// prebuilt one when installed; QUORVEL_LIBRARY names another).
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');
const quorvel = require('quorvel');

// Waits until PARTIES threads have come here (SYNC: one Int32 shared by all).
function barrier(sync, parties) {
    Atomics.add(sync, 0, 1);
    for (let seen = Atomics.load(sync, 0); seen < parties; seen = Atomics.load(sync, 0))
        Atomics.wait(sync, 0, seen, 1000);
}

// Run as a worker thread by the test of worker threads below: an object on
// NAME.db in FOLDER writes ROUNDS rows and checks each call's result.
function writeRows({ folder, name, rounds, sync, parties }) {
    const db = new quorvel.Quorvel();
    const wrong = [];
    if (!db.setDbPath(`${name}.db`) || !db.setCustomPath(folder) ||
        !db.createTable('CREATE TABLE rows(owner TEXT, n INTEGER);'))
        wrong.push(`set up: ${db.lastError}`);
    barrier(sync, parties);
    for (let n = 0; n < rounds && wrong.length === 0; ++n) {
        const got = [db.updateValue('INSERT INTO rows VALUES (?, ?);', name, n),
            db.countRows('SELECT count(*) FROM rows;'), db.getData('SELECT group_concat(DISTINCT owner) FROM rows;')];
        if (JSON.stringify(got) !== JSON.stringify([true, n + 1, name]))
            wrong.push(`${name} round ${n}: ${JSON.stringify(got)} ${db.lastError}`);
    }
    return wrong;
}

if (!isMainThread) {
    parentPort.postMessage(writeRows(workerData));
    return;
}

const { test } = require('node:test');

function session(t) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-node-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const db = new quorvel.Quorvel();
    assert.equal(db.setDbPath('notes.db'), true, db.lastError);
    assert.equal(db.setCustomPath(folder), true, db.lastError);
    assert.equal(db.createTable('CREATE TABLE notes(id INTEGER PRIMARY KEY, body, n);'), true, db.lastError);
    return { db, folder };
}

test('a session: values bound by position, counted and read back', (t) => {
    const { db, folder } = session(t);
    assert.equal(db.getDbPath(), path.join(folder, 'notes.db'));
    assert.equal(db.lastError, '');
    const rows = [["it's here", 1], ['Grüße, 世界 ✓', 2.5], [null, true], ['big', 2n ** 62n]];
    for (const [body, n] of rows)
        assert.equal(db.updateValue('INSERT INTO notes(body, n) VALUES (?, ?);', body, n), true, db.lastError);
    assert.equal(db.countRows('SELECT count(*) FROM notes;'), rows.length);
    assert.equal(db.countRows('SELECT count(*) FROM notes WHERE body = ?;', "it's here"), 1);
    assert.equal(db.getData('SELECT body FROM notes WHERE id = ?;', 2), 'Grüße, 世界 ✓');
    assert.equal(db.getDateTime('SELECT typeof(n) || n FROM notes WHERE id = 2;'), 'real2.5');
    assert.equal(db.getData('SELECT typeof(body) || n FROM notes WHERE id = 3;'), 'null1');
    // Beyond 2^53 the count is exact as a BigInt; countRows, whose Number
    // would not be, says so.
    assert.equal(db.countRowsBigInt('SELECT n FROM notes WHERE body = ?;', 'big'), 2n ** 62n);
    assert.equal(db.countRowsBigInt('SELECT count(*) FROM notes;'), BigInt(rows.length));
    assert.throws(() => db.countRows('SELECT n FROM notes WHERE body = ?;', 'big'),
        (error) => error instanceof RangeError && /countRowsBigInt/.test(error.message));
    // The SQL text is taken as it is: a quote in a value changed nothing.
    assert.equal(db.getData("SELECT body FROM notes WHERE body LIKE '%''%';"), "it's here");
});

test('failures give the failure value and the reason in lastError', (t) => {
    const { db } = session(t);
    const cases = [
        [() => db.updateValue('INSERT INTO missing VALUES (1);'), false, /UpdateValueinDB: .*no such table: missing/],
        [() => db.countRows('SELECT count(*) FROM missing;'), 0, /CountRowsinDB: .*no such table/],
        [() => db.getData('SELECT body FROM notes WHERE id = ? AND body = :body;', 1), '',
            /GetDATAfromDB: no value for parameter 2 \(:body\)/],
        [() => db.updateValue('INSERT INTO notes(body) VALUES (?);', 'a', 'b'), false,
            /UpdateValueinDB: a value for parameter 2, but the statement has 1/],
        [() => db.setBusyTimeout(-1), false, /cannot be negative/],
    ];
    for (const [call, failure, reason] of cases) {
        assert.equal(call(), failure);
        assert.match(db.lastError, reason);
    }
    // Nothing of the refused inserts reached the file, and a success clears the reason.
    assert.equal(db.countRows('SELECT count(*) FROM notes;'), 0);
    assert.equal(db.lastError, '');
});

test('changes and lastInsertRowid tell what the last data call changed, in both modes', (t) => {
    const { db, folder } = session(t);
    t.after(() => quorvel.setKeepOpen(0));
    const other = new quorvel.Quorvel();
    assert.equal(other.setDbPath('notes.db') && other.setCustomPath(folder), true, other.lastError);
    assert.equal(new quorvel.Quorvel().changes, null, 'before any data call');
    const lastId = () => db.countRows('SELECT max(id) FROM notes;');
    for (const keepOpen of [0, 60000]) {
        quorvel.setKeepOpen(keepOpen);
        const had = db.countRows('SELECT count(*) FROM notes;');
        assert.equal(db.createTable("DELETE FROM notes; INSERT INTO notes(body) VALUES ('a'), ('b');"), true);
        const script = [db.changes, db.lastInsertRowid];
        assert.deepEqual(script, [had + 2, lastId()], `a script's rows added up (keep-open ${keepOpen})`);
        const cases = [
            ['an insert', () => db.updateValue('INSERT INTO notes(body) VALUES (?);', 'c'), true, 1, true],
            ['an update of two rows', () => db.updateValue("UPDATE notes SET n = 1 WHERE body IN ('a', 'b');"), true, 2, false],
            ['an update that matches no row', () => db.updateValue('UPDATE notes SET n = 2 WHERE id < 0;'), true, 0,
                false],
            ['a query', () => db.countRows('SELECT 7;'), 7, 0, false],
            ['a change that fails', () => db.updateValue('INSERT INTO missing VALUES (1);'), false, 0, false],
            ['a second statement', () => db.updateValue("INSERT INTO notes(body) VALUES ('d'); SELECT 1;"), false, 0,
                false],
        ];
        for (const [what, call, result, changes, inserted] of cases) {
            assert.equal(db.updateValue("INSERT INTO notes(body) VALUES ('before');"), true);
            assert.equal(call(), result, `${what}: ${db.lastError}`);
            const seen = [db.changes, db.lastInsertRowid];
            assert.deepEqual(seen, [changes, inserted ? lastId() : 0], `${what} (keep-open ${keepOpen})`);
        }
        assert.match(db.lastError, /^UpdateValueinDB: the text holds more than one statement \(the second at byte 38\)/);
        assert.equal(other.updateValue('DELETE FROM notes WHERE id = 1;'), true);
        assert.deepEqual([db.changes, db.lastInsertRowid], [0, 0], "another object's call leaves this one's");
    }
});

test('values refused before anything is bound', (t) => {
    const { db } = session(t);
    const refused = [
        [undefined, TypeError, /^value 1 is undefined: a value is /], [{}, TypeError, /^value 1 is an object: /],
        [[1], TypeError, /^value 1 is an array: /], [Symbol('s'), TypeError, /^value 1 is a symbol: /],
        [() => 1, TypeError, /^value 1 is a function: /], ['a\0b', TypeError, /^value 1 holds a NUL character$/],
        [2n ** 63n, RangeError, /^value 1 \(/], [-(2n ** 63n) - 1n, RangeError, /^value 1 \(/],
        [2 ** 64, RangeError, /does not fit in a signed 64-bit integer$/],
    ];
    for (const [value, kind, message] of refused) {
        assert.throws(() => db.updateValue('INSERT INTO notes(body) VALUES (?);', value),
            (error) => error instanceof kind && message.test(error.message), String(message));
    }
    assert.throws(() => db.setDbPath(5), (error) => error.message === 'the name is a number: a string is needed');
    assert.throws(() => db.createTable('SELECT 1;\0DROP TABLE notes;'), TypeError);
    // No value was left behind for the next call: its ? has none, and nothing runs.
    assert.equal(db.updateValue('INSERT INTO notes(body) VALUES (?);'), false);
    assert.equal(db.lastError, 'UpdateValueinDB: no value for parameter 1 (?)');
    assert.equal(db.countRows('SELECT count(*) FROM notes;'), 0);
});

test('each object keeps its own file', (t) => {
    const a = session(t);
    const b = session(t);
    assert.equal(a.db.updateValue('INSERT INTO notes(body) VALUES (?);', 'in a'), true, a.db.lastError);
    assert.equal(b.db.countRows('SELECT count(*) FROM notes;'), 0);
    assert.equal(a.db.countRows('SELECT count(*) FROM notes;'), 1);
    assert.equal(a.db.getDbPath(), path.join(a.folder, 'notes.db'));
    assert.equal(b.db.getDbPath(), path.join(b.folder, 'notes.db'));
});

test('interrupt and the busy time-out are the library\'s', (t) => {
    const { db } = session(t);
    assert.equal(db.setBusyTimeout(250), true, db.lastError);
    assert.equal(db.setBusyTimeout(0), true, db.lastError);
    // With no call in progress an interrupt stops nothing: the next call runs.
    quorvel.interrupt();
    db.interrupt();
    assert.equal(db.countRows('SELECT 7;'), 7);
});

test('blobs are stored whole, and read back with hex()', (t) => {
    const { db } = session(t);
    assert.equal(db.bindsBlobs, true);
    // NUL and 0xFF bytes: a text cut at its first NUL, or passed through
    // UTF-8, would change them.  The Uint8Array is a view into the middle
    // of a larger buffer: only its own bytes are the blob.
    const raw = [0x00, 0xff, 0x41, 0x00, 0x42, 0xfe, 0x00];
    const cases = [
        ['a Buffer with NUL and 0xFF bytes', Buffer.from(raw)],
        ['a Uint8Array view at an offset', new Uint8Array([0x11, ...raw, 0x22]).subarray(1, raw.length + 1)],
        ['an empty Buffer', Buffer.alloc(0)],
        ['an empty Uint8Array', new Uint8Array(0)],
    ];
    for (const [what, value] of cases) {
        assert.equal(db.updateValue('DELETE FROM notes;'), true, db.lastError);
        assert.equal(db.updateValue('INSERT INTO notes(body) VALUES (?);', value), true, `${what}: ${db.lastError}`);
        assert.equal(db.getData("SELECT typeof(body) || ' ' || length(body) FROM notes;"),
            `blob ${value.byteLength}`, what);
        assert.deepEqual(Buffer.from(db.getData('SELECT hex(body) FROM notes;'), 'hex'), Buffer.from(value), what);
        assert.equal(db.countRows('SELECT count(*) FROM notes WHERE body = ?;', value), 1, what);
    }
});

test('a name may hold a relative folder, as SetDBPath\'s may', (t) => {
    const { db, folder } = session(t);
    // The default folder inside the test's own (Node sets the process's
    // environment, which the library reads).
    const saved = process.env.XDG_DATA_HOME;
    process.env.XDG_DATA_HOME = path.join(folder, 'data');
    t.after(() => {
        if (saved === undefined)
            delete process.env.XDG_DATA_HOME;
        else
            process.env.XDG_DATA_HOME = saved;
    });
    const sub = path.join(folder, 'data', 'Orvane', 'Velto', 'quorvel-node-test-sub');
    const named = new quorvel.Quorvel();
    assert.equal(named.setDbPath(path.join('quorvel-node-test-sub', 'a.db')), true, named.lastError);
    assert.equal(named.getDbPath(), path.join(sub, 'a.db'));
    assert.equal(named.createTable('CREATE TABLE t(x);'), false);
    assert.equal(named.lastError, `CreateTableinDB: cannot open ${path.join(sub, 'a.db')}: the folder ${sub} does not exist`);
    fs.mkdirSync(sub);
    assert.equal(named.createTable('CREATE TABLE t(x);'), true, named.lastError);
    assert.equal(fs.existsSync(path.join(sub, 'a.db')), true);
    // Below a folder of the host's own, kept by setCustomPath.
    fs.mkdirSync(path.join(folder, 'quorvel-node-test-sub'));
    assert.equal(named.setCustomPath(folder), true, named.lastError);
    assert.equal(named.getDbPath(), path.join(folder, 'quorvel-node-test-sub', 'a.db'));
    assert.equal(named.createTable('CREATE TABLE t(x);'), true, named.lastError);
    assert.equal(db.setDbPath(`sub${path.sep}`), false);
    assert.equal(db.lastError, 'setDbPath: the name ends with a separator: it names no file');
    assert.equal(db.getDbPath(), path.join(folder, 'notes.db'), 'a refused name changes nothing');
});

test('the thread location and keep-open are always there; an older library says which function it lacks', (t) => {
    const { db, folder } = session(t);
    const lib = quorvel.findLibrary();
    assert.equal(new quorvel.Quorvel().lastError, '', 'no call yet: no reason');
    for (const [method, name, args] of [['setThreadLocation', 'QuorvelSetThreadLocation', [folder, 'x.db']],
        ['setKeepOpen', 'QuorvelSetKeepOpen', [0]]]) {
        const declared = lib[name];
        delete lib[name];   // the library as an older one would be declared
        try {
            assert.throws(() => db[method](...args), { message: `this Quorvel library has no ${name} (an older library)` });
        } finally {
            lib[name] = declared;
        }
    }
    {
        const other = new quorvel.Quorvel();
        assert.equal(other.setThreadLocation(folder, 'other.db'), true, other.lastError);
        assert.equal(other.createTable('CREATE TABLE t(x);'), true, other.lastError);
        assert.equal(other.getDbPath(), path.join(folder, 'other.db'));
        assert.equal(db.countRows("SELECT count(*) FROM sqlite_master WHERE name = 'notes';"), 1);
    }
    assert.equal(db.setKeepOpen(-1), false);
    assert.equal(db.setKeepOpen(0), true, db.lastError);
});

// Whether this process has FILE open (the library's connection: the test
// opens none of its own).
function openedHere(file) {
    const target = fs.realpathSync(file);
    return fs.readdirSync('/proc/self/fd').some((fd) => {
        try {
            return fs.readlinkSync(`/proc/self/fd/${fd}`) === target;
        } catch {
            return false;   // closed meanwhile
        }
    });
}

test('setKeepOpen keeps the file open between calls with the same results, lets it go at 0, refuses a negative time',
    { skip: !fs.existsSync('/proc/self/fd') && 'needs /proc/self/fd to see the descriptors' }, (t) => {
        const { db, folder } = session(t);
        const file = path.join(folder, 'notes.db');
        t.after(() => quorvel.setKeepOpen(0));   // the process's setting
        assert.equal(openedHere(file), false, 'nothing held with keep-open off');
        quorvel.setKeepOpen(60000);
        const wrong = [];
        for (let n = 1; n <= 200; ++n) {
            const got = [db.updateValue('INSERT INTO notes(body, n) VALUES (?, ?);', 'kept', n),
                db.countRows('SELECT count(*) FROM notes WHERE n <= ?;', n),
                db.getData('SELECT group_concat(DISTINCT body) FROM notes;')];
            if (JSON.stringify(got) !== JSON.stringify([true, n, 'kept']))
                wrong.push(`${n}: ${JSON.stringify(got)} ${db.lastError}`);
        }
        assert.deepEqual(wrong, []);
        assert.equal(openedHere(file), true, 'kept open between the calls');
        for (const refused of [-1, -(2n ** 63n)])
            assert.throws(() => quorvel.setKeepOpen(refused), (error) => error instanceof RangeError &&
                error.message.startsWith('QuorvelSetKeepOpen: '), String(refused));
        assert.throws(() => quorvel.setKeepOpen(2n ** 63n), RangeError);
        assert.equal(db.countRows('SELECT count(*) FROM notes;'), 200);
        assert.equal(openedHere(file), true, 'the setting in force stayed');
        quorvel.setKeepOpen(0);
        assert.equal(openedHere(file), false, 'let go at 0');
        assert.equal(db.countRows('SELECT count(*) FROM notes;'), 200);
        assert.equal(openedHere(file), false, 'not kept with keep-open off');
        // The method sets the same process setting, and reports a refusal
        // in lastError.
        assert.equal(db.setKeepOpen(60000), true, db.lastError);
        db.countRows('SELECT count(*) FROM notes;');
        assert.equal(openedHere(file), true, 'kept through the method');
        assert.equal(db.setKeepOpen(-1), false);
        assert.match(db.lastError, /^QuorvelSetKeepOpen: /);
        assert.equal(db.setKeepOpen(0), true, db.lastError);
        assert.equal(openedHere(file), false, 'let go at 0 through the method');
    });

test('worker threads on different files and plain calls on the process\'s location each keep to their file', async (t) => {
    const lib = quorvel.findLibrary();
    if (!lib.QuorvelSetThreadLocation)
        return t.skip('the library has no QuorvelSetThreadLocation: its location is the process\'s');
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-node-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const rounds = 300;
    const parties = 3;
    const sync = new Int32Array(new SharedArrayBuffer(4));
    const finished = ['a', 'b'].map((name) => new Promise((resolve, reject) => {
        const worker = new Worker(__filename, { workerData: { folder, name, rounds, sync, parties } });
        worker.once('message', resolve);
        worker.once('error', reject);
    }));
    // This thread: the process's location set by the library's own
    // functions, and used by an object that was given none.
    assert.equal(lib.SetDBPath('c.db') && lib.SetCustomPath(folder), true);
    const nameless = new quorvel.Quorvel();
    assert.equal(nameless.createTable('CREATE TABLE rows(owner TEXT, n INTEGER);'), true, nameless.lastError);
    barrier(sync, parties);
    const wrong = [];
    for (let n = 0; n < rounds; ++n) {
        const got = [nameless.updateValue('INSERT INTO rows VALUES (?, ?);', 'c', n),
            lib.CountRowsinDB('SELECT count(*) FROM rows;'), lib.GetDBPath()];
        if (JSON.stringify(got) !== JSON.stringify([true, n + 1, path.join(folder, 'c.db')]))
            wrong.push(`c round ${n}: ${JSON.stringify(got)}`);
    }
    wrong.push(...(await Promise.all(finished)).flat());
    assert.deepEqual(wrong.slice(0, 5), []);
    for (const name of ['a', 'b', 'c']) {
        const check = new quorvel.Quorvel();
        assert.equal(check.setDbPath(`${name}.db`) && check.setCustomPath(folder), true, check.lastError);
        assert.equal(check.getData("SELECT group_concat(owner || ':' || n) FROM (SELECT owner, count(*) AS n " +
            'FROM rows GROUP BY owner);'), `${name}:${rounds}`);
    }
    assert.equal(nameless.getDbPath(), path.join(folder, 'c.db'));
});
