// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the Quorvel developers
//
// Types of the Quorvel binding (index.js says what each does).

/** A value bound to a parameter: text, 64-bit integer, real, NULL, or a
 * blob (with a library that has QuorvelBindBlob). */
export type QuorvelValue = string | number | bigint | boolean | null | Uint8Array;

/** The declared C functions of one loaded library, by their C names. */
export interface QuorvelLibrary {
    readonly file: string;
    [name: string]: unknown;
}

export class QuorvelLibraryNotFound extends Error {}

export class Quorvel {
    /** LIBRARY: the library file; left out, the package's own (or
     * QUORVEL_LIBRARY's, or the system's). */
    constructor(library?: string);
    readonly library: string;
    /** Why the object's last call failed ("FUNCTION: reason"); "" after a
     * success and before the first call. */
    readonly lastError: string;
    /** What the object's last data call changed; null before its first. */
    readonly changes: number | bigint | null;
    readonly lastInsertRowid: number | bigint | null;
    readonly bindsBlobs: boolean;
    /** A name in the default folder; it may hold a relative folder
     * ("sub/notes.db"), as SetDBPath's may. */
    setDbPath(name: string | null): boolean;
    setCustomPath(folder: string | null): boolean;
    getDbPath(): string;
    createTable(sql: string): boolean;
    updateValue(sql: string, ...values: QuorvelValue[]): boolean;
    /** The integer answer as a Number; 0 for no row and on a failure.
     * Throws a RangeError for an integer beyond 2^53 - 1 in size: use
     * countRowsBigInt where the answer may be that large. */
    countRows(sql: string, ...values: QuorvelValue[]): number;
    /** The integer answer as a BigInt: every 64-bit value exactly. */
    countRowsBigInt(sql: string, ...values: QuorvelValue[]): bigint;
    getDateTime(sql: string, ...values: QuorvelValue[]): string;
    getData(sql: string, ...values: QuorvelValue[]): string;
    setBusyTimeout(milliseconds: number | bigint): boolean;
    interrupt(): void;
    /** This object's location on the calling thread only (folder null: the
     * default folder).  The package's library has it; an older library
     * throws an Error naming QuorvelSetThreadLocation. */
    setThreadLocation(folder: string | null, name: string): boolean;
    /** Keep-open mode for the process (0: off).  The package's library has
     * it; an older library throws an Error naming QuorvelSetKeepOpen. */
    setKeepOpen(idleMilliseconds: number | bigint): boolean;
}

export function findLibrary(): QuorvelLibrary;
export function loadLibrary(file: string): QuorvelLibrary;
export function interrupt(): void;
export function setKeepOpen(idleMilliseconds: number | bigint): void;
export function prebuildFolder(): string;
