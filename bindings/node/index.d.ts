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
    constructor(library?: string);
    readonly library: string;
    readonly lastError: string | null;
    /** What the object's last data call changed; null before its first. */
    readonly changes: number | bigint | null;
    readonly lastInsertRowid: number | bigint | null;
    readonly bindsBlobs: boolean;
    setDbPath(name: string | null): boolean;
    setCustomPath(folder: string | null): boolean;
    getDbPath(): string;
    createTable(sql: string): boolean;
    updateValue(sql: string, ...values: QuorvelValue[]): boolean;
    countRows(sql: string, ...values: QuorvelValue[]): number | bigint;
    getDateTime(sql: string, ...values: QuorvelValue[]): string;
    getData(sql: string, ...values: QuorvelValue[]): string;
    setBusyTimeout(milliseconds: number | bigint): boolean;
    interrupt(): void;
    /** Present only with a library that has QuorvelSetThreadLocation. */
    setThreadLocation?(folder: string | null, name: string): boolean;
    /** Present only with a library that has QuorvelSetKeepOpen. */
    setKeepOpen?(idleMilliseconds: number | bigint): boolean;
}

export function findLibrary(): QuorvelLibrary;
export function loadLibrary(file: string): QuorvelLibrary;
export function interrupt(): void;
export function setKeepOpen(idleMilliseconds: number | bigint): void;
export function prebuildFolder(): string;
