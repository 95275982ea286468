// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the Quorvel developers
//
// Node.js binding for the Quorvel library, on koffi.
//
//     const { Quorvel } = require('quorvel');
//     const db = new Quorvel();             // the library this package carries
//     db.setDbPath('notes.db');             // default folder, created when missing
//     db.createTable('CREATE TABLE IF NOT EXISTS notes(body TEXT);');
//     db.updateValue('INSERT INTO notes VALUES (?);', "it's here");
//     db.countRows('SELECT count(*) FROM notes;');   // -> 1
//     db.getData('SELECT body FROM notes;');          // -> "it's here"
//
// The library is found, first match wins: the QUORVEL_LIBRARY setting; the
// prebuilt library of this package for the running platform
// (prebuilds/<platform>-<arch>/); the system's loader (libquorvel.so.2, an
// installed libquorvel2).  On Windows, sqlite3.dll sits beside Quorvel.dll,
// which loads it from its own folder.
//
// SQL goes in and results come out as UTF-8; koffi copies every text the
// library returns into a JavaScript string as the call returns, so nothing
// needs freeing and no text outlives the next call.  A NUL inside SQL, a
// name, a folder or a text value throws a TypeError: C would cut the text
// there.  Every call is synchronous, on the calling thread: the values an
// object binds and the call that uses them run on one thread, and the last
// error is read on it right after the call.
//
// Location.  An object keeps its own file: setDbPath and setCustomPath set
// it, and each data call puts it in force first when this thread's location,
// as this binding last set it there, differs.  With a library that has
// QuorvelSetThreadLocation, the location is the calling thread's own: name
// and folder are set in one call, on that thread only, so objects on
// different files in different worker threads run side by side and never
// disturb the process's location (SetDBPath and SetCustomPath called by
// other code), and an object given no location uses the process's.  With
// an older library it is the process's, so worker threads that use objects
// on different files need a library with QuorvelSetThreadLocation.  A name
// may hold a relative folder, as SetDBPath's may ('sub/notes.db': notes.db
// in the folder sub of the default folder, or of setCustomPath's folder).
//
// Values.  updateValue, countRows, getDateTime and getData take values after
// the SQL, bound by position to its parameters, never spliced into the text:
// a string is a text, a number that is an integer a 64-bit integer (a BigInt
// too), any other number a real, a boolean 1 or 0, null NULL, a Buffer or a
// Uint8Array a blob: its bytes, NUL included, copied at once (an empty one
// is an empty blob; the library needs QuorvelBindBlob).  The text functions
// return a column's bytes up to the first NUL, so a blob is read back whole
// with SQL's hex(): Buffer.from(db.getData('SELECT hex(data) ...'), 'hex').  Anything
// else throws a TypeError, and an integer beyond 64 bits a RangeError,
// before anything is bound.  With values, values and parameters must match
// exactly: a missing or an extra value gives the failure value with the
// reason in lastError, and nothing runs.
//
// What a change did.  changes is the number of rows the object's last data
// call inserted, updated or deleted (QuorvelChanges: updateValue's
// statement, or createTable's statements added up; 0 after a query or a
// failure, and for a statement that is no INSERT, UPDATE or DELETE), and
// lastInsertRowid the rowid of the last row it inserted (0 when none), both
// read right after the call; null before the object's first data call or
// with a library that lacks them.  updateValue, countRows, getDateTime and
// getData run one statement: SQL with a second one gives the failure value,
// with the reason in lastError, and nothing runs.
//
// Waiting and stopping.  setBusyTimeout(ms) limits, for the whole process,
// how long a call waits for a file another connection holds busy (0, the
// default, waits without limit).  interrupt() (the method, or the module's
// function) stops every call in progress in the process, in any thread.
// setKeepOpen(ms) (the module's function, for every library it loads; or
// the method) keeps each thread's connection between its calls for up to
// that idle time (0, the default: none).  A method whose function an older
// library lacks throws an Error that names the function.
'use strict';

const fs = require('fs');
const path = require('path');
const koffi = require('koffi');

const FILE_NAMES = {
    win32: ['Quorvel.dll'],
    darwin: ['libquorvel.2.dylib', 'libquorvel.dylib'],
};
const fileNames = FILE_NAMES[process.platform] || ['libquorvel.so.2', 'libquorvel.so'];

// Exactly as in quorvel.h: bool is C's one-byte bool, the count a signed
// 64-bit integer, the texts UTF-8.
const SIGNATURES = [
    'bool SetDBPath(const char *name)',
    'bool SetCustomPath(const char *folder)',
    'const char *GetDBPath(void)',
    'bool CreateTableinDB(const char *sql)',
    'bool UpdateValueinDB(const char *sql)',
    'int64_t CountRowsinDB(const char *sql)',
    'const char *GetDateTimeOfDB(const char *sql)',
    'const char *GetDATAfromDB(const char *sql)',
];

// Declared when the library has them: an older library lacks some, and the
// methods that need one then throw (or, for the optional ones, are absent).
const LATER_SIGNATURES = [
    'const char *QuorvelLastError(void)',
    'bool QuorvelBindText(int index, const char *value)',
    'bool QuorvelBindInteger(int index, int64_t value)',
    'bool QuorvelBindReal(int index, double value)',
    'bool QuorvelBindNull(int index)',
    'void QuorvelClearBindings(void)',
    'bool QuorvelSetBusyTimeout(int64_t milliseconds)',
    'void QuorvelInterrupt(void)',
    'bool QuorvelSetThreadLocation(const char *folder, const char *name)',
    'bool QuorvelSetKeepOpen(int64_t idleMilliseconds)',
    'bool QuorvelBindBlob(int index, const void *data, int64_t size)',
    'int64_t QuorvelChanges(void)',
    'int64_t QuorvelLastInsertRowid(void)',
];

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

class QuorvelLibraryNotFound extends Error {
    constructor(message) {
        super(message);
        this.name = 'QuorvelLibraryNotFound';
    }
}

/** The prebuilt library's folder for this platform, in the layout of
 * prebuildify: prebuilds/<platform>-<arch>. */
function prebuildFolder() {
    return path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`);
}

function candidates() {
    const setting = process.env.QUORVEL_LIBRARY;
    if (setting)
        return [setting];
    return fileNames.map((name) => path.join(prebuildFolder(), name)).concat(fileNames);
}

function functionName(signature) {
    return /(\w+)\(/.exec(signature)[1];
}

// One set of declarations for each loaded library file.
const libraries = new Map();
// The idle time setKeepOpen() last set (0: never set).
let keepOpen = 0;

/** Loads the library at FILE and declares its functions: an object holding
 * them by their C names, the optional ones only when the library has them. */
function loadLibrary(file) {
    const key = path.isAbsolute(file) ? path.resolve(file) : file;
    let library = libraries.get(key);
    if (library)
        return library;
    const lib = koffi.load(file);
    library = { file: key };
    for (const signature of SIGNATURES) {
        library[functionName(signature)] = lib.func(signature);
    }
    for (const signature of LATER_SIGNATURES) {
        try {
            library[functionName(signature)] = lib.func(signature);
        } catch (error) {
            if (!/Cannot find function/.test(error.message))
                throw error;   // a fault of the declaration, not a missing function
        }
    }
    libraries.set(key, library);
    // The idle time setKeepOpen() set, in force on every library this
    // module loads, including those loaded after it.
    if (keepOpen && library.QuorvelSetKeepOpen)
        library.QuorvelSetKeepOpen(keepOpen);
    return library;
}

/** The library, from the first place that holds one (see the top of this
 * file); throws QuorvelLibraryNotFound naming every place tried. */
function findLibrary() {
    const tried = [];
    for (const candidate of candidates()) {
        if (candidate.includes(path.sep) && !fs.existsSync(candidate)) {
            tried.push(`${candidate} (no such file)`);
            continue;
        }
        try {
            return loadLibrary(candidate);
        } catch (error) {
            tried.push(`${candidate} (${error.message})`);
        }
    }
    throw new QuorvelLibraryNotFound(`cannot load the Quorvel library; tried: ${tried.join('; ')}. ` +
        'Set QUORVEL_LIBRARY to the library\'s path.');
}

function checkText(text, what) {
    if (typeof text !== 'string')
        throw new TypeError(`${what} is ${describe(text)}: a string is needed`);
    if (text.includes('\0'))
        throw new TypeError(`${what} holds a NUL character`);
    return text;
}

// What VALUE is, for a message: "undefined", "null", "an array", "an
// object", "a symbol", ...
function describe(value) {
    if (value === undefined || value === null)
        return String(value);
    if (Array.isArray(value))
        return 'an array';
    return typeof value === 'object' ? 'an object' : `a ${typeof value}`;
}

// The separators a name may hold between its folders (as the library reads
// them); the library joins folder and name with path.sep.
const SEPARATORS = process.platform === 'win32' ? ['\\', '/'] : ['/'];

// A name as SetDBPath takes it: [its relative folder, or null when it has
// none; the file name after the last separator].
function splitName(name) {
    const cut = Math.max(...SEPARATORS.map((separator) => name.lastIndexOf(separator)));
    return cut < 0 ? [null, name] : [name.slice(0, cut), name.slice(cut + 1)];
}

/** VALUES as [function name, arguments] pairs, every one checked first, so
 * that a value refused here leaves nothing bound. */
function convertValues(library, values) {
    return values.map((value, i) => {
        const index = i + 1;
        if (value === null)
            return ['QuorvelBindNull', [index]];
        switch (typeof value) {
        case 'string':
            return ['QuorvelBindText', [index, checkText(value, `value ${index}`)]];
        case 'boolean':
            return ['QuorvelBindInteger', [index, value ? 1 : 0]];
        case 'bigint':
            if (value < INT64_MIN || value > INT64_MAX)
                throw new RangeError(`value ${index} (${value}) does not fit in a signed 64-bit integer`);
            return ['QuorvelBindInteger', [index, value]];
        case 'number':
            if (!Number.isInteger(value))
                return ['QuorvelBindReal', [index, value]];
            if (BigInt(value) < INT64_MIN || BigInt(value) > INT64_MAX)
                throw new RangeError(`value ${index} (${value}) does not fit in a signed 64-bit integer`);
            return ['QuorvelBindInteger', [index, Number.isSafeInteger(value) ? value : BigInt(value)]];
        default:
            break;
        }
        if (value instanceof Uint8Array) {   // a Buffer too
            if (!library.QuorvelBindBlob)
                throw new TypeError(`value ${index} is a Buffer or Uint8Array: this library binds no blobs (an older library)`);
            return ['QuorvelBindBlob', [index, value, value.byteLength]];
        }
        throw new TypeError(`value ${index} is ${describe(value)}: a value is a string, number, bigint, ` +
            'boolean, null, Buffer or Uint8Array');
    });
}

// The location this binding last put in force on this thread, per library
// (a key of locationKey); undefined when unknown.  Each worker thread loads
// this module afresh, so this is the thread's own, as the library's record
// of the thread's location is.
const inForce = new Map();

// The process's location, for an object that was given none: put in force
// on the thread with QuorvelSetThreadLocation(null, null).
const PROCESS = { name: null, folder: null };
const PROCESS_KEY = locationKey(PROCESS);

function locationKey(location) {
    return JSON.stringify([location.folder, location.name]);
}

class Quorvel {
    /** LIBRARY: a path to the library file; left out, it is found as the
     * top of this file says. */
    constructor(library) {
        this._lib = library === undefined ? findLibrary() : loadLibrary(library);
        // {location: {name, folder}, key, path, name}: the object's own
        // location as put in force, the GetDBPath text read when it was set,
        // and the name as setDbPath took it (with its relative folder); null
        // while it has none.
        this._own = null;
        this._lastError = '';
        this._changed = [null, null];
    }

    /** The path of the library file in use. */
    get library() {
        return this._lib.file;
    }

    /** Why this object's last call failed: one line naming the library
     * function and the reason; "" when it succeeded, before the object's
     * first call, and with a library that has no QuorvelLastError. */
    get lastError() {
        return this._lastError;
    }

    /** The rows this object's last data call inserted, updated or deleted
     * (0 after a query or a failure); null before its first data call or
     * when the library has no QuorvelChanges.  A Number while it is a safe
     * integer, a BigInt beyond. */
    get changes() {
        return this._changed[0];
    }

    /** The rowid of the last row this object's last data call inserted (0
     * when it inserted none, failed or was a query); null as for changes. */
    get lastInsertRowid() {
        return this._changed[1];
    }

    /** Whether the library binds Buffers as blobs. */
    get bindsBlobs() {
        return Boolean(this._lib.QuorvelBindBlob);
    }

    _finish(result) {
        const reason = this._lib.QuorvelLastError;
        this._lastError = reason ? (reason() ?? '') : '';
        return result;
    }

    _later(name) {
        const declared = this._lib[name];
        if (!declared)
            throw new Error(`this Quorvel library has no ${name} (an older library)`);
        return declared;
    }

    // Puts LOCATION in force on this thread, in one call when the library
    // has QuorvelSetThreadLocation (which refuses a folder with no name, as
    // it refuses any location it would not take, leaving the thread's as it
    // was): true when the library took it.
    _apply(location) {
        const lib = this._lib;
        if (lib.QuorvelSetThreadLocation)
            return lib.QuorvelSetThreadLocation(location.folder, location.name);
        return (location.name === null || lib.SetDBPath(location.name)) &&
            (location.folder === null || lib.SetCustomPath(location.folder));
    }

    // The location this object's calls use: its own, else the process's
    // (with an older library, whatever is in force: null).
    _location() {
        if (this._own !== null)
            return this._own;
        return this._lib.QuorvelSetThreadLocation ? { location: PROCESS, key: PROCESS_KEY } : null;
    }

    // Puts the object's location in force on this thread unless this
    // binding put it there last: false when the library refused it.
    _enter() {
        const lib = this._lib;
        const wanted = this._location();
        if (wanted === null || inForce.get(lib.file) === wanted.key)
            return true;
        inForce.delete(lib.file);
        if (!this._apply(wanted.location))
            return false;
        inForce.set(lib.file, wanted.key);
        return true;
    }

    // Makes FOLDER (null: the default folder) and NAME this object's
    // location when the library takes them, and puts it in force on this
    // thread.  With SPLIT, a relative folder in NAME goes below FOLDER, as
    // the library's SetDBPath joins it.
    _change(folder, name, split) {
        const lib = this._lib;
        let location = { name, folder };
        const [inner, fileName] = name === null ? [null, name] : splitName(name);
        if (split && inner !== null && lib.QuorvelSetThreadLocation) {
            if (fileName === '') {
                this._lastError = 'setDbPath: the name ends with a separator: it names no file';
                return false;
            }
            let outer = folder;
            if (outer === null) {
                // The default folder, as the library looks it up (and
                // creates it): the path of the file name alone in it.
                inForce.delete(lib.file);
                if (!this._finish(lib.QuorvelSetThreadLocation(null, fileName)))
                    return false;
                const found = lib.GetDBPath() ?? '';
                outer = found.slice(0, found.length - fileName.length - path.sep.length);
            }
            location = { name: fileName, folder: outer + path.sep + inner };
        }
        const key = locationKey(location);
        inForce.delete(lib.file);
        if (!this._finish(this._apply(location)))
            return false;
        this._own = { location, key, path: lib.GetDBPath() ?? '', name };
        inForce.set(lib.file, key);
        return true;
    }

    _call(name, sql, values) {
        const lib = this._lib;
        checkText(sql, 'the SQL');
        let bound = [];
        if (values.length > 0) {
            this._later('QuorvelClearBindings');
            bound = convertValues(lib, values);
        }
        // A call not reached has changed nothing.
        this._changed = lib.QuorvelChanges ? [0, 0] : [null, null];
        if (!this._enter())
            return this._finish(null);
        for (const [bind, args] of bound) {
            if (!lib[bind](...args)) {
                this._finish(null);   // read before the clearing replaces it
                lib.QuorvelClearBindings();
                return null;
            }
        }
        // The call binds the values and forgets them, whatever it gives.
        const result = lib[name](sql);
        if (lib.QuorvelChanges)
            this._changed = [lib.QuorvelChanges(), lib.QuorvelLastInsertRowid()];
        return this._finish(result);
    }

    /** Names the database file and selects the default folder (created when
     * missing): this object's location from now on.  The name may hold a
     * relative folder, as SetDBPath's may ('sub/notes.db'; sub is not
     * created).  True; false when the library refuses the name, or for one
     * that ends with a separator, with the reason in lastError. */
    setDbPath(name) {
        if (name === null || name === undefined)
            return this._finish(this._lib.SetDBPath(null));
        return this._change(null, checkText(name, 'the name'), true);
    }

    /** Replaces this object's folder with FOLDER, as given (call it after
     * setDbPath, which gives the name).  True; false when the library
     * refuses the folder, or, with QuorvelSetThreadLocation, when the
     * object has no name yet. */
    setCustomPath(folder) {
        if (folder === null || folder === undefined)
            return this._finish(this._lib.SetCustomPath(null));
        checkText(folder, 'the folder');
        return this._change(folder, this._own === null ? null : this._own.name, true);
    }

    /** The path of this object's file (folder + separator + name), as the
     * library gave it when the location was set; with no location of its
     * own, the process's path. */
    getDbPath() {
        if (this._own !== null)
            return this._own.path;
        this._enter();
        return this._finish(this._lib.GetDBPath()) ?? '';
    }

    /** Runs every statement of SQL, creating the file when missing: true
     * when all ran.  It takes no values: a script has no parameters. */
    createTable(sql) {
        return Boolean(this._call('CreateTableinDB', sql, []));
    }

    /** Runs the one statement of SQL once on an existing file, with VALUES
     * bound to its parameters: true when it ran (changes and
     * lastInsertRowid then tell what it did). */
    updateValue(sql, ...values) {
        return Boolean(this._call('UpdateValueinDB', sql, values));
    }

    /** The integer in the last column of the last row, with VALUES bound, as
     * a Number; 0 for no row and on every failure.  An integer beyond what a
     * Number holds exactly (2^53 - 1) throws a RangeError: countRowsBigInt
     * gives every 64-bit value. */
    countRows(sql, ...values) {
        const count = this._call('CountRowsinDB', sql, values) ?? 0;
        if (typeof count === 'bigint') {
            throw new RangeError(`CountRowsinDB gave ${count}, beyond what a Number holds exactly: ` +
                'call countRowsBigInt for every 64-bit value');
        }
        return count;
    }

    /** The same as countRows, as a BigInt: every 64-bit value exactly. */
    countRowsBigInt(sql, ...values) {
        return BigInt(this._call('CountRowsinDB', sql, values) ?? 0);
    }

    /** The text in the last column of the last row (GetDateTimeOfDB), with
     * VALUES bound; "" for no row and on every failure. */
    getDateTime(sql, ...values) {
        return this._call('GetDateTimeOfDB', sql, values) ?? '';
    }

    /** The same as getDateTime, through GetDATAfromDB. */
    getData(sql, ...values) {
        return this._call('GetDATAfromDB', sql, values) ?? '';
    }

    /** The longest any call of the process may wait for a busy file, in
     * milliseconds (0: without limit).  True when set; false for a negative
     * limit, with the reason in lastError. */
    setBusyTimeout(milliseconds) {
        return this._finish(this._later('QuorvelSetBusyTimeout')(int64(milliseconds, 'the time-out')));
    }

    /** Stops every call in progress in the process as soon as it can: each
     * gives its failure value with lastError "...: interrupted". */
    interrupt() {
        this._later('QuorvelInterrupt')();
        this._finish(null);
    }

    /** QuorvelSetThreadLocation: this object's location is then folder +
     * separator + name (folder null: the name in the default folder), put
     * in force on the calling thread only.  True; false when refused (a
     * name with a separator among others: the folder goes in FOLDER).  With
     * an older library that has no QuorvelSetThreadLocation it throws. */
    setThreadLocation(folder, name) {
        this._later('QuorvelSetThreadLocation');
        checkText(name, 'the name');
        if (folder !== null && folder !== undefined)
            checkText(folder, 'the folder');
        return this._change(folder ?? null, name, false);
    }

    /** QuorvelSetKeepOpen: 0 (the default) opens and closes the file on
     * every call; more keeps a thread's connection open for up to that idle
     * time.  True; false for a negative time, with the reason in lastError.
     * With an older library that has no QuorvelSetKeepOpen it throws. */
    setKeepOpen(milliseconds) {
        return this._finish(this._later('QuorvelSetKeepOpen')(int64(milliseconds, 'the idle time')));
    }
}

function int64(value, what) {
    if (typeof value === 'bigint') {
        if (value < INT64_MIN || value > INT64_MAX)
            throw new RangeError(`${what} (${value}) does not fit in a signed 64-bit integer`);
        return value;
    }
    if (!Number.isSafeInteger(value))
        throw new TypeError(`${what} is ${value}: a safe integer or a BigInt is needed`);
    return value;
}

/** Stops every call in progress in the process, in every library this
 * module has loaded. */
function interrupt() {
    for (const library of libraries.values()) {
        if (library.QuorvelInterrupt)
            library.QuorvelInterrupt();
    }
}

/** Keeps each thread's connection open between its calls, for the whole
 * process, in every library this module has loaded or loads later (before
 * any, it finds one as new Quorvel() would).  0, the default, opens and
 * closes the file on every call; more, and a call leaves its connection
 * (and its compiled statements) open for the same thread's next call on the
 * same file, for up to that idle time in milliseconds, used only while the
 * path still names that file.  Results, reasons and waits stay the same;
 * the file stays open for up to the idle time after a call.  A negative
 * value throws a RangeError with the library's reason, and the setting in
 * force stays; a library in use without QuorvelSetKeepOpen (an older one)
 * throws an Error (one loaded later without it opens and closes the file on
 * every call). */
function setKeepOpen(milliseconds) {
    const value = int64(milliseconds, 'the idle time');
    const loaded = libraries.size > 0 ? [...libraries.values()] : [findLibrary()];
    if (loaded.some((library) => !library.QuorvelSetKeepOpen))
        throw new Error('this Quorvel library has no QuorvelSetKeepOpen (an older library)');
    for (const library of loaded) {
        if (!library.QuorvelSetKeepOpen(value)) {
            const reason = library.QuorvelLastError ? library.QuorvelLastError() : null;
            throw new RangeError(reason || `the idle time (${value} ms) cannot be negative`);
        }
    }
    keepOpen = value;
}

module.exports = { Quorvel, QuorvelLibraryNotFound, findLibrary, loadLibrary, interrupt, setKeepOpen, prebuildFolder };
