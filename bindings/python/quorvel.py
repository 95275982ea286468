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
file system holds works.  The library owns the texts it returns; this
binding copies them into Python strings at once, so nothing needs freeing.
Calls must not overlap: use one thread at a time (or a lock).
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = ["Quorvel", "QuorvelLibraryNotFound", "find_library", "load_library"]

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
    """Loads the library at PATH and declares its eight functions."""
    if sys.platform == "win32" and os.path.dirname(path):
        # Python no longer searches PATH for a DLL's dependencies, and
        # sqlite3.dll sits beside Quorvel.dll.
        os.add_dll_directory(os.path.dirname(os.path.abspath(path)))
    library = ctypes.CDLL(path)
    for name, (result, arguments) in _SIGNATURES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def _encode(text):
    """str -> UTF-8 bytes; bytes pass unchanged; None stays NULL (for which
    the library returns its failure value)."""
    if text is None or isinstance(text, bytes):
        return text
    return str(text).encode("utf-8")


def _encode_path(path):
    """A path (str, bytes, os.PathLike) -> the bytes the file system uses;
    None stays NULL."""
    return None if path is None else os.fsencode(path)


def _decode(raw):
    # Stored text may hold bytes that are not UTF-8; they are replaced
    # rather than raising.
    return "" if raw is None else raw.decode("utf-8", errors="replace")


class Quorvel:
    """One loaded Quorvel library.  All instances in a process that load the
    same file share its state: one location, one call at a time."""

    def __init__(self, library=None):
        """LIBRARY: a path, a loaded ctypes.CDLL, or None to search for it."""
        if library is None:
            self._lib = find_library()
        elif isinstance(library, ctypes.CDLL):
            self._lib = library
        else:
            self._lib = load_library(os.fspath(library))

    def set_db_path(self, name):
        """Names the database file (a path: str, bytes or os.PathLike) and
        selects the default folder (created when missing).  True; False for
        None."""
        return self._lib.SetDBPath(_encode_path(name))

    def set_custom_path(self, folder):
        """Replaces the folder with FOLDER, as given (call after
        set_db_path).  True; False for None."""
        return self._lib.SetCustomPath(_encode_path(folder))

    def get_db_path(self):
        """The path in force: folder + separator + name, decoded with
        os.fsdecode, so it names the same file as the path given."""
        raw = self._lib.GetDBPath()
        return "" if raw is None else os.fsdecode(raw)

    def create_table(self, sql):
        """Runs every statement of SQL, creating the file when missing.
        True when all ran; False when the file cannot be opened or a
        statement fails."""
        return self._lib.CreateTableinDB(_encode(sql))

    def update_value(self, sql):
        """Runs the first statement of SQL once on an existing file.  True
        when it ran; False when the file is missing, it does not compile or
        SQLite refused the change."""
        return self._lib.UpdateValueinDB(_encode(sql))

    def count_rows(self, sql):
        """The integer in the last column of the last row of the query; 0 for
        no row and on every failure."""
        return self._lib.CountRowsinDB(_encode(sql))

    def get_date_time(self, sql):
        """The text in the last column of the last row of the query (the
        GetDateTimeOfDB text)."""
        return _decode(self._lib.GetDateTimeOfDB(_encode(sql)))

    def get_data(self, sql):
        """The same as get_date_time, through GetDATAfromDB."""
        return _decode(self._lib.GetDATAfromDB(_encode(sql)))
