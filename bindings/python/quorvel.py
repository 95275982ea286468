"""Python binding for the Quorvel library, on ctypes.

Quorvel keeps a host's data in one SQLite database file through eight C
functions.  This module declares them with their exact C types and wraps them
in one small class::

    from quorvel import Quorvel

    db = Quorvel()                      # finds the library (see find_library)
    db.set_db_path("notes.db")          # default folder, created when missing
    db.create_table("CREATE TABLE IF NOT EXISTS notes(body TEXT);")
    db.update_value("INSERT INTO notes VALUES ('hello');")
    db.count_rows("SELECT count(*) FROM notes;")       # -> 1
    db.get_data("SELECT body FROM notes;")              # -> 'hello'

SQL goes in and results come out as UTF-8.  File names and folders are
paths: str, bytes or os.PathLike, encoded with os.fsencode, so any name the
file system holds works.  A NUL inside a name, a folder or SQL (str or
bytes) raises ValueError, as Python's own os and sqlite3 functions do: C
would cut the text there.  The library owns the texts it returns; this
binding copies them into Python strings at once, so nothing needs freeing.

Threads.  The library keeps one location for the whole process, and a text
it returns stays valid only until the next call of the same function from
any thread.  So every call of this module, the copy of its text and the
reading of its error message happen under one lock of the module, shared by
all Quorvel objects, and an object that was given a location (set_db_path,
set_custom_path) sets it again in the library, under the same lock, before
each of its calls.  Objects may be used from any thread: two objects on two
files used at once each read and write their own file.  Code that calls the
library's functions itself beside this module holds quorvel.LOCK while it
does.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

__all__ = ["LOCK", "Quorvel", "QuorvelLibraryNotFound", "find_library", "load_library"]

__version__ = "2.0.0.7"  # the project's version; the build checks that they agree

_HERE = os.path.dirname(os.path.abspath(__file__))

if sys.platform == "win32":
    _FILE_NAMES = ["Quorvel.dll"]
elif sys.platform == "darwin":
    _FILE_NAMES = ["libquorvel.2.dylib", "libquorvel.dylib"]
else:
    _FILE_NAMES = ["libquorvel.so.2", "libquorvel.so"]

# name: (result type, argument types), exactly as in quorvel.h.  The
# booleans are one byte (C bool), the count a signed 64-bit integer.
_SIGNATURES = {
    "SetDBPath": (ctypes.c_bool, [ctypes.c_char_p]),
    "SetCustomPath": (ctypes.c_bool, [ctypes.c_char_p]),
    "GetDBPath": (ctypes.c_char_p, []),
    "CreateTableinDB": (ctypes.c_bool, [ctypes.c_char_p]),
    "UpdateValueinDB": (ctypes.c_bool, [ctypes.c_char_p]),
    "CountRowsinDB": (ctypes.c_int64, [ctypes.c_char_p]),
    "GetDateTimeOfDB": (ctypes.c_char_p, [ctypes.c_char_p]),
    "GetDATAfromDB": (ctypes.c_char_p, [ctypes.c_char_p]),
}

# The reason for the calling thread's last call: "" after a success.  Older
# libraries do not have it (last_error is then None).
_LAST_ERROR = "QuorvelLastError"

# Held across every call into the library, the copy of its result and the
# reading of its error message.  The library's state is process-wide, so
# this lock is too; reentrant, so that a caller holding it may use Quorvel
# objects inside.
LOCK = threading.RLock()


class QuorvelLibraryNotFound(OSError):
    """The Quorvel shared library could not be loaded; the message names
    every place that was tried."""


def _candidates():
    """Where to look, in order: the QUORVEL_LIBRARY setting, the folder of
    this module, then the system's loader."""
    setting = os.environ.get("QUORVEL_LIBRARY")
    if setting:
        yield setting
        return
    for name in _FILE_NAMES:
        yield os.path.join(_HERE, name)
    found = ctypes.util.find_library("quorvel") or ctypes.util.find_library("Quorvel")
    if found:
        yield found
    for name in _FILE_NAMES:
        yield name


def find_library():
    """Returns a loaded ctypes.CDLL of Quorvel, or raises
    QuorvelLibraryNotFound."""
    tried = []
    for candidate in _candidates():
        if os.path.sep in candidate and not os.path.exists(candidate):
            tried.append(f"{candidate} (no such file)")
            continue
        try:
            return load_library(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
    raise QuorvelLibraryNotFound(
        "cannot load the Quorvel library; tried: " + "; ".join(tried)
        + ". Set QUORVEL_LIBRARY to the library's path."
    )


def load_library(path):
    """Loads the library at PATH and declares its functions."""
    if sys.platform == "win32" and os.path.dirname(path):
        # Python no longer searches PATH for a DLL's dependencies, and
        # sqlite3.dll sits beside Quorvel.dll.
        os.add_dll_directory(os.path.dirname(os.path.abspath(path)))
    library = ctypes.CDLL(path)
    for name, (result, arguments) in _SIGNATURES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    if hasattr(library, _LAST_ERROR):
        function = getattr(library, _LAST_ERROR)
        function.restype = ctypes.c_char_p
        function.argtypes = []
    return library


def _check_nul(data, what):
    if data is not None and b"\0" in data:
        raise ValueError(f"embedded null character in {what}")
    return data


def _encode(text):
    """SQL: str -> UTF-8 bytes; bytes pass unchanged; None stays NULL (for
    which the library returns its failure value)."""
    if text is not None and not isinstance(text, bytes):
        text = str(text).encode("utf-8")
    return _check_nul(text, "sql")


def _encode_path(path, what):
    """A path (str, bytes, os.PathLike) -> the bytes the file system uses;
    None stays NULL."""
    return None if path is None else _check_nul(os.fsencode(path), what)


def _decode(raw):
    # Stored text may hold bytes that are not UTF-8; they are replaced
    # rather than raising.
    return "" if raw is None else raw.decode("utf-8", errors="replace")


class Quorvel:
    """One loaded Quorvel library, and a location of its own.

    An object that was given a location with set_db_path (and
    set_custom_path) sets that location in the library again before each of
    its calls, so objects on different files do not disturb each other.  An
    object that was given none uses the location the library has, as set by
    the last object (or other code) that set one."""

    def __init__(self, library=None):
        """LIBRARY: a path, a loaded ctypes.CDLL, or None to search for it."""
        if library is None:
            self._lib = find_library()
        elif isinstance(library, ctypes.CDLL):
            self._lib = library
        else:
            self._lib = load_library(os.fspath(library))
        self._name = None        # encoded; None: no name of this object's
        self._folder = None      # encoded; None: the default folder
        self._errors = threading.local()

    @property
    def last_error(self):
        """Why this object's last call on the calling thread failed: one
        line naming the library function and the reason (for example
        "UpdateValueinDB: no such table: t"), or "" when it succeeded.  Each
        thread sees its own calls only.  None when the library has no
        QuorvelLastError (an older library) or the object made no call on
        this thread yet."""
        return getattr(self._errors, "text", None)

    def _call(self, function, *arguments):
        """Calls FUNCTION of the library with this object's location in
        force; returns its result, or None when the location could not be
        set (then the function is not called).  The caller holds LOCK."""
        if self._name is not None and not self._lib.SetDBPath(self._name):
            return self._finish(None)
        if self._folder is not None and not self._lib.SetCustomPath(self._folder):
            return self._finish(None)
        return self._finish(getattr(self._lib, function)(*arguments))

    def _finish(self, result):
        # Read on the same thread, under the same lock, right after the call
        # it explains.
        reason = getattr(self._lib, _LAST_ERROR, None)
        self._errors.text = None if reason is None else _decode(reason())
        return result

    def set_db_path(self, name):
        """Names the database file (a path: str, bytes or os.PathLike) and
        selects the default folder (created when missing): this object's
        location from now on.  True; False for None (nothing changes)."""
        encoded = _encode_path(name, "name")
        with LOCK:
            stored = self._finish(self._lib.SetDBPath(encoded))
            if stored:
                self._name, self._folder = encoded, None
            return stored

    def set_custom_path(self, folder):
        """Replaces this object's folder with FOLDER, as given (call after
        set_db_path).  True; False when the library refuses the folder (None
        included), and then nothing changes."""
        encoded = _encode_path(folder, "folder")
        with LOCK:
            stored = self._call("SetCustomPath", encoded)
            if stored:
                self._folder = encoded
            return bool(stored)

    def get_db_path(self):
        """The path in force: folder + separator + name, decoded with
        os.fsdecode, so it names the same file as the path given."""
        with LOCK:
            raw = self._call("GetDBPath")
        return "" if raw is None else os.fsdecode(raw)

    def create_table(self, sql):
        """Runs every statement of SQL, creating the file when missing.
        True when all ran; False when the file cannot be opened or a
        statement fails."""
        encoded = _encode(sql)
        with LOCK:
            return bool(self._call("CreateTableinDB", encoded))

    def update_value(self, sql):
        """Runs the first statement of SQL once on an existing file.  True
        when it ran; False when the file is missing, it does not compile or
        SQLite refused the change."""
        encoded = _encode(sql)
        with LOCK:
            return bool(self._call("UpdateValueinDB", encoded))

    def count_rows(self, sql):
        """The integer in the last column of the last row of the query; 0 for
        no row and on every failure."""
        encoded = _encode(sql)
        with LOCK:
            return self._call("CountRowsinDB", encoded) or 0

    def get_date_time(self, sql):
        """The text in the last column of the last row of the query (the
        GetDateTimeOfDB text)."""
        encoded = _encode(sql)
        with LOCK:
            # ctypes copies a c_char_p result into bytes as the call returns.
            return _decode(self._call("GetDateTimeOfDB", encoded))

    def get_data(self, sql):
        """The same as get_date_time, through GetDATAfromDB."""
        encoded = _encode(sql)
        with LOCK:
            return _decode(self._call("GetDATAfromDB", encoded))
