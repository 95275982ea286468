# SPDX-License-Identifier: MIT
# Copyright (c) 2026 the Quorvel developers
"""Python binding for the Quorvel library, on ctypes.

Quorvel keeps a host's data in one SQLite database file through plain C
functions.  This module declares them with their exact C types and wraps them
in one small class::

    from quorvel import Quorvel

    db = Quorvel()                      # finds the library (see find_library)
    db.set_db_path("notes.db")          # default folder, created when missing
    db.create_table("CREATE TABLE IF NOT EXISTS notes(body TEXT);")
    db.update_value("INSERT INTO notes VALUES (?);", "it's here")
    db.count_rows("SELECT count(*) FROM notes;")       # -> 1
    db.get_data("SELECT body FROM notes;")              # -> "it's here"

SQL goes in and results come out as UTF-8.  File names and folders are
paths: str, bytes or os.PathLike, encoded with os.fsencode, so any name the
file system holds works.  A NUL inside a name, a folder or SQL (str or
bytes) raises ValueError, as Python's own os and sqlite3 functions do: C
would cut the text there.  The library owns the texts it returns; this
binding copies them into Python strings at once, so nothing needs freeing.

Threads.  Objects may be used from any thread, with no lock of the host's.
ctypes copies a returned text on the calling thread as the call returns, and
the library keeps each thread's texts and last error apart, so no lock is
held across a call.  Each object keeps its own location (file name and
folder) and puts it in force on the calling OS thread only, with the
library's QuorvelSetThreadLocation (name and folder in one call, so nothing
can fall between them), and only when that thread's location, as this
module last set it there, differs from the object's.  So:

- objects on different files run side by side, from any threads, and no
  object ever waits for another object's call, not even one that waits on
  a busy file;
- an object's path (get_db_path) and its last error never wait: both are
  kept in the object;
- the process's location (SetDBPath and SetCustomPath called on the library
  by other code) is left alone: a thread's own location shadows it for that
  thread only.

An object that was given no location uses the process's location: before
its calls the thread is handed back to it.  A name may hold a relative
folder, as SetDBPath's may ("sub/app.db": app.db in the folder sub of the
default folder, or of the folder set_custom_path gives).  The binding needs a library with
QuorvelSetThreadLocation; with an older one the constructor raises
NotImplementedError.

Values.  update_value, count_rows, get_date_time and get_data take values
after the SQL, bound by position to its parameters, never spliced into the
text: the first value to parameter 1, and so on (?NNN is parameter NNN, a
?, :name, @name or $name takes the next number).  A str
is bound as a text (UTF-8), an int or a bool as a 64-bit integer (an int
beyond that raises OverflowError), a float as a real, None as NULL, and
bytes, bytearray or memoryview as a blob: every byte, NUL included, copied
at once (b"" is an empty blob, not NULL).  Any other type raises TypeError,
and a str with a NUL inside raises ValueError; all of that before anything
is bound, so nothing runs.  The text functions return a column's bytes up to
the first NUL, so a blob is read back whole with SQL's hex():
bytes.fromhex(db.get_data("SELECT hex(data) FROM files WHERE id = ?;", 1)).  With values, values and
parameters must match exactly: a missing or an extra value gives the
failure value, with the reason in last_error ("UpdateValueinDB: no value
for parameter 2 (:body)"), and nothing runs.  The library keeps values for
the calling OS thread's next data call; the binding sets them and makes
that call on one thread, right after it puts the location in force there,
and forgets them itself
when the call is not reached, so another thread's values never mix in and
none is left over for a later call.  create_table takes no values: a
script has no parameters.

Waiting and stopping.  set_busy_timeout(ms) limits, for the whole process,
how long a call waits for a file another connection holds busy (0, the
default, waits without limit); a call that reaches the limit gives its
failure value with last_error "...: database is busy: waited N ms", having
changed nothing.  interrupt() (the method, or the module's function for
every library its objects use) stops every call in progress in the process
as soon as it can: each gives its failure value with last_error
"...: interrupted", and calls started afterwards run normally.  Neither
waits for a call.  sys.exit and the end of the main module join every
non-daemon thread: a host whose such thread may be inside a call (an endless
query, a wait on a file another process never lets go) calls interrupt()
before it exits.

What a change did.  rowcount is the number of rows this object's last data
call on the calling thread inserted, updated or deleted (QuorvelChanges:
update_value's statement, or create_table's statements added up; 0 after a
query or a failure, and for a statement that is no INSERT, UPDATE or
DELETE), lastrowid the rowid of the last row it inserted (0 when none).
Both are read right after the call on its thread and kept in the object,
like last_error; None before its first data call there, or with a library
that lacks them.  An UPDATE whose WHERE matched no row is True with
rowcount 0.

One statement.  update_value, count_rows, get_date_time and get_data run
one statement: SQL with a second one gives the failure value, with the
reason in last_error ("... the text holds more than one statement (the
second at byte N): CreateTableinDB runs scripts"), and nothing runs.
create_table runs scripts.

Keeping the file open.  set_keep_open(ms), the module's function, keeps each
thread's connection between its calls for up to MS of idle time (0, the
default, opens and closes the file on every call), on every library the
objects use; see its notes.

quorvel.LOCK is gone: the library no longer needs a lock held across its
calls.  Code that calls the library's functions itself beside this module
needs none: SetDBPath and SetCustomPath set the process's location, which
the objects' threads do not use.  Such code leaves QuorvelSetThreadLocation
alone on a thread where objects run, though: an object sets its location on
a thread only when it differs from the one this module set there last, so it
would not notice a location changed from outside.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import operator
import os
import sys
import threading
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union, cast

__all__ = ["Quorvel", "QuorvelLibraryNotFound", "find_library", "interrupt", "load_library", "set_keep_open"]

__version__ = "2.0.0.7"  # the project's version; the build checks that they agree

_HERE = os.path.dirname(os.path.abspath(__file__))
# The library the installed package carries: the wheel's quorvel.libs
# folder, beside the package folder (installed, this module is the package
# quorvel's __init__.py), or beside the module itself.
_CARRIED = os.path.join(os.path.dirname(_HERE) if os.path.basename(__file__) == "__init__.py" else _HERE,
                        "quorvel.libs")

# A value for a parameter, and a path as the file system functions take it.
Value = Union[str, int, float, bool, None, bytes, bytearray, memoryview]
StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

if sys.platform == "win32":
    _FILE_NAMES = ["Quorvel.dll"]
elif sys.platform == "darwin":
    _FILE_NAMES = ["libquorvel.2.dylib", "libquorvel.dylib"]
else:
    _FILE_NAMES = ["libquorvel.so.2", "libquorvel.so"]

# name: (result type, argument types), exactly as in quorvel.h.  The
# booleans are one byte (C bool), the count a signed 64-bit integer.
_Signature = Tuple[Any, List[Any]]
_SIGNATURES: Dict[str, _Signature] = {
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

# Values for parameters, the busy timeout and interrupt, declared when the
# library has them (an older one does not: the methods that need them then
# raise NotImplementedError).  The index is a C int, the integer and the
# timeout signed 64-bit, the real a double; QuorvelBindText copies its
# UTF-8 text at once, QuorvelBindBlob its SIZE bytes (a bytes object passes
# as a pointer to all of its bytes, NULs included).
_LATER_SIGNATURES: Dict[str, _Signature] = {
    "QuorvelBindText": (ctypes.c_bool, [ctypes.c_int, ctypes.c_char_p]),
    "QuorvelBindInteger": (ctypes.c_bool, [ctypes.c_int, ctypes.c_int64]),
    "QuorvelBindReal": (ctypes.c_bool, [ctypes.c_int, ctypes.c_double]),
    "QuorvelBindBlob": (ctypes.c_bool, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int64]),
    "QuorvelBindNull": (ctypes.c_bool, [ctypes.c_int]),
    "QuorvelClearBindings": (None, []),
    "QuorvelSetBusyTimeout": (ctypes.c_bool, [ctypes.c_int64]),
    "QuorvelInterrupt": (None, []),
    "QuorvelSetThreadLocation": (ctypes.c_bool, [ctypes.c_char_p, ctypes.c_char_p]),
    "QuorvelSetKeepOpen": (ctypes.c_bool, [ctypes.c_int64]),
    "QuorvelChanges": (ctypes.c_int64, []),
    "QuorvelLastInsertRowid": (ctypes.c_int64, []),
}

_INT64_MIN, _INT64_MAX = -(2 ** 63), 2 ** 63 - 1


class QuorvelLibraryNotFound(OSError):
    """The Quorvel shared library could not be loaded; the message names
    every place that was tried."""


def _candidates() -> Iterator[str]:
    """Where to look, in order: the QUORVEL_LIBRARY setting (an explicit
    choice: when set, the only place), the library the package carries
    (quorvel.libs beside this module), a library beside the module, then
    the system's loader."""
    setting = os.environ.get("QUORVEL_LIBRARY")
    if setting:
        yield setting
        return
    for folder in (_CARRIED, _HERE):
        for name in _FILE_NAMES:
            yield os.path.join(folder, name)
    found = ctypes.util.find_library("quorvel") or ctypes.util.find_library("Quorvel")
    if found:
        yield found
    for name in _FILE_NAMES:
        yield name


def find_library() -> ctypes.CDLL:
    """Returns a loaded ctypes.CDLL of Quorvel, or raises
    QuorvelLibraryNotFound."""
    tried: List[str] = []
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


def load_library(path: str) -> ctypes.CDLL:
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
    for name, (result, arguments) in _LATER_SIGNATURES.items():
        if hasattr(library, name):
            function = getattr(library, name)
            function.restype = result
            function.argtypes = arguments
    return library


def _check_nul(data: bytes, what: str) -> bytes:
    if b"\0" in data:
        raise ValueError(f"embedded null character in {what}")
    return data


def _encode(text: Union[str, bytes, None]) -> Optional[bytes]:
    """SQL: str -> UTF-8 bytes; bytes pass unchanged; None stays NULL (for
    which the library returns its failure value)."""
    if text is None:
        return None
    return _check_nul(text if isinstance(text, bytes) else str(text).encode("utf-8"), "sql")


def _encode_path(path: Optional[StrOrBytesPath], what: str) -> Optional[bytes]:
    """A path (str, bytes, os.PathLike) -> the bytes the file system uses;
    None stays NULL."""
    return None if path is None else _check_nul(os.fsencode(path), what)


# The separators a name may hold between its folders (as the library reads
# them), and the one the library puts between folder and name.
_SEPARATORS = (b"\\", b"/") if sys.platform == "win32" else (b"/",)
_JOIN = os.sep.encode("ascii")


def _split_name(name: bytes) -> Tuple[Optional[bytes], bytes]:
    """A name as SetDBPath takes it -> (its relative folder, or None when
    it has none; the file name after the last separator)."""
    cut = max(name.rfind(separator) for separator in _SEPARATORS)
    return (None, name) if cut < 0 else (name[:cut], name[cut + 1:])


_Bind = Tuple[str, Tuple[Any, ...]]


def _values(values: Sequence[Value]) -> List[_Bind]:
    """The values for parameters 1, 2, ... as (library function, arguments)
    pairs, every one checked first, so that a value refused here leaves
    nothing bound."""
    bound: List[_Bind] = []
    for index, value in enumerate(values, start=1):
        if value is None:
            bound.append(("QuorvelBindNull", (index,)))
        elif isinstance(value, int):          # bool too: True is 1
            if not _INT64_MIN <= value <= _INT64_MAX:
                raise OverflowError(f"value {index} ({value}) does not fit in a signed 64-bit integer")
            bound.append(("QuorvelBindInteger", (index, int(value))))
        elif isinstance(value, float):
            bound.append(("QuorvelBindReal", (index, float(value))))
        elif isinstance(value, str):
            bound.append(("QuorvelBindText", (index, _check_nul(value.encode("utf-8"), f"value {index}"))))
        elif isinstance(value, (bytes, bytearray, memoryview)):
            # A copy as bytes: a bytearray may change, and a memoryview may
            # be of any format or layout; bytes() gives its raw bytes in order.
            data = bytes(value)
            bound.append(("QuorvelBindBlob", (index, data, len(data))))
        else:
            raise TypeError(f"value {index} is {type(value).__name__}: a value is a str, int, "
                            "float, bool, None, bytes, bytearray or memoryview")
    return bound


def _decode(raw: Optional[bytes]) -> str:
    # Stored text may hold bytes that are not UTF-8; they are replaced
    # rather than raising.
    return "" if raw is None else raw.decode("utf-8", errors="replace")


# A location as the objects put it in force on a thread: a pair (folder,
# name) of encoded paths, the arguments of QuorvelSetThreadLocation.  A
# folder of None is the default folder SetDBPath selects; _PROCESS hands the
# thread back to the process's location.
_Location = Tuple[Optional[bytes], Optional[bytes]]
_PROCESS: _Location = (None, None)
_UNKNOWN = object()   # not known: nothing set on the thread yet, or a set failed

# What this module last put in force on the calling OS thread, per loaded
# library (a dlopen handle: loading the same file again gives the same one,
# and each library keeps its threads' locations apart).  The library forgets
# a thread's location when the thread ends, and so does threading.local.
_THREAD = threading.local()

# The libraries the objects use, for interrupt() and set_keep_open(), and
# the idle time set_keep_open() last set (0: never set), put in force on a
# library when an object first uses it.
_LIBRARIES: Dict[int, ctypes.CDLL] = {}
_LIBRARIES_LOCK = threading.Lock()
_KEEP_OPEN = 0


def _register(library: ctypes.CDLL) -> None:
    with _LIBRARIES_LOCK:
        if library._handle in _LIBRARIES:
            return
        _LIBRARIES[library._handle] = library
        if _KEEP_OPEN and hasattr(library, "QuorvelSetKeepOpen"):
            library.QuorvelSetKeepOpen(_KEEP_OPEN)


def _thread_locations() -> Dict[int, object]:
    locations: Optional[Dict[int, object]] = getattr(_THREAD, "locations", None)
    if locations is None:
        locations = _THREAD.locations = {}
    return locations


def interrupt() -> None:
    """Stops every call in progress in the process, on every library the
    objects of this module use, as Quorvel.interrupt does; for a host about
    to exit while a non-daemon thread may be inside a call.  It never waits
    for a call."""
    with _LIBRARIES_LOCK:
        libraries = list(_LIBRARIES.values())
    for library in libraries:
        if hasattr(library, "QuorvelInterrupt"):
            library.QuorvelInterrupt()


def set_keep_open(milliseconds: int) -> None:
    """Keeps each thread's connection open between its calls, for the whole
    process, on every library the objects of this module use now or later.
    0, the default, opens and closes the file on every call.  Greater than
    0: a call leaves its connection (and its compiled statements) open for
    the same thread's next call on the same file, for up to MILLISECONDS of
    idle time, and uses it only while the path still names that file.
    Results, reasons and waits stay the same; the file stays open for up to
    the idle time after a call.  For a host that calls often, a large
    schema, or WAL mode (whose every close checkpoints).

    A negative value raises ValueError with the library's reason, and the
    setting in force stays; an int beyond 64 bits raises OverflowError.
    Raises NotImplementedError when a library in use has no
    QuorvelSetKeepOpen (an older library); one loaded later without it
    simply opens and closes the file on every call.  Before any object is
    made, it loads the library as Quorvel() would."""
    global _KEEP_OPEN
    milliseconds = operator.index(milliseconds)
    if not _INT64_MIN <= milliseconds <= _INT64_MAX:
        raise OverflowError(f"{milliseconds} ms does not fit in a signed 64-bit integer")
    with _LIBRARIES_LOCK:
        libraries = list(_LIBRARIES.values())
        if not libraries:
            # No object yet: the first one's library is loaded now, so that
            # a refusal is the library's own and the setting is in force.
            libraries = [find_library()]
            _LIBRARIES[libraries[0]._handle] = libraries[0]
        older = [library for library in libraries if not hasattr(library, "QuorvelSetKeepOpen")]
        if older:
            raise NotImplementedError("this Quorvel library has no QuorvelSetKeepOpen (an older library)")
        for library in libraries:
            if not library.QuorvelSetKeepOpen(milliseconds):
                reason = getattr(library, _LAST_ERROR, None)
                raise ValueError(_decode(reason()) if reason is not None else
                                 f"{milliseconds} ms: the idle time cannot be negative")
        _KEEP_OPEN = milliseconds


class Quorvel:
    """One loaded Quorvel library, and a location of its own.

    An object that was given a location with set_db_path (and
    set_custom_path) makes each of its calls on that file, whatever the
    other objects and threads do: it puts its location in force on the
    calling thread only (see the module's notes on threads), so objects on
    different files run side by side.  An object that was given none uses
    the process's location, whoever set it."""

    def __init__(self, library: Union[StrOrBytesPath, ctypes.CDLL, None] = None) -> None:
        """LIBRARY: a path, a loaded ctypes.CDLL, or None to search for it.
        Raises NotImplementedError for a library without
        QuorvelSetThreadLocation (an older library)."""
        if library is None:
            self._lib = find_library()
        elif isinstance(library, ctypes.CDLL):
            self._lib = library
        else:
            self._lib = load_library(os.fsdecode(library))
        if not hasattr(self._lib, "QuorvelSetThreadLocation"):
            raise NotImplementedError("this Quorvel library has no QuorvelSetThreadLocation (an older "
                                      "library): the binding needs a location per thread")
        _register(self._lib)
        # (location, path, name): the object's own location, the GetDBPath
        # text read when it was set, and the name as set_db_path took it
        # (with its relative folder); None while it has none.  One tuple, so
        # that a thread never sees the path of one and the location of another.
        self._own: Optional[Tuple[_Location, str, bytes]] = None
        self._errors = threading.local()

    @property
    def last_error(self) -> Optional[str]:
        """Why this object's last call on the calling thread failed: one
        line naming the library function and the reason (for example
        "UpdateValueinDB: no such table: t"), or "" when it succeeded.  Each
        thread sees its own calls only; it never waits.  None when the
        library has no QuorvelLastError (an older library) or the object
        made no call on this thread yet."""
        return cast(Optional[str], getattr(self._errors, "text", None))

    @property
    def rowcount(self) -> Optional[int]:
        """The rows this object's last data call on the calling thread
        inserted, updated or deleted (see the module's notes: 0 after a
        query or a failure); None before its first data call on this thread
        or when the library has no QuorvelChanges (an older library)."""
        return getattr(self._errors, "changes", (None, None))[0]

    @property
    def lastrowid(self) -> Optional[int]:
        """The rowid of the last row this object's last data call on the
        calling thread inserted; 0 when it inserted none, failed or was a
        query; None as for rowcount."""
        return getattr(self._errors, "changes", (None, None))[1]

    def _put(self, location: _Location) -> bool:
        """Puts LOCATION in force on the calling thread, with one call of
        the library, unless this module put it there last.  False when the
        library refused it (the reason is the thread's last error)."""
        locations = _thread_locations()
        handle = self._lib._handle
        if locations.get(handle, _UNKNOWN) == location:
            return True
        # Not known until the library has answered (an exception between
        # the two leaves it so).
        locations.pop(handle, None)
        if not self._lib.QuorvelSetThreadLocation(*location):
            return False
        locations[handle] = location
        return True

    def _call(self, function: str, argument: Optional[bytes], values: Sequence[_Bind] = ()) -> Any:
        """Calls FUNCTION of the library on ARGUMENT with this object's
        location in force on this thread and VALUES (from _values) bound
        for it; returns its result, or None when the location could not be
        set or a value was refused (then the function is not called)."""
        own = self._own
        # A call not reached has changed nothing.
        self._errors.changes = (0, 0) if hasattr(self._lib, "QuorvelChanges") else (None, None)
        if not self._put(_PROCESS if own is None else own[0]):
            return self._finish(None)
        if not values:
            return self._finish_data_call(getattr(self._lib, function)(argument))
        try:
            if not self._bind(values):
                return None
            result = getattr(self._lib, function)(argument)
        except BaseException:
            # Not reached, or not known to have been: the values this
            # thread set must not go with its next call.
            self._lib.QuorvelClearBindings()
            raise
        # The call has bound them and forgotten them, whatever it gave.
        return self._finish_data_call(result)

    def _finish_data_call(self, result):
        # Read on the call's thread before anything else runs there, as
        # last_error is.
        if hasattr(self._lib, "QuorvelChanges"):
            self._errors.changes = (self._lib.QuorvelChanges(), self._lib.QuorvelLastInsertRowid())
        return self._finish(result)

    def _bind(self, values: Sequence[_Bind]) -> bool:
        """Sets VALUES for this thread's next data call.  False when the
        library refuses one: the others are forgotten again, and last_error
        keeps the refusal's reason."""
        for name, arguments in values:
            if not getattr(self._lib, name)(*arguments):
                self._finish(None)   # read before the clearing replaces it
                self._lib.QuorvelClearBindings()
                return False
        return True

    def _prepare(self, values: Sequence[Value]) -> List[_Bind]:
        """VALUES checked and converted, before anything is set."""
        if values and not hasattr(self._lib, "QuorvelClearBindings"):
            raise NotImplementedError("this Quorvel library takes no values for parameters (an older library)")
        bound = _values(values)
        if not hasattr(self._lib, "QuorvelBindBlob") and any(name == "QuorvelBindBlob" for name, _ in bound):
            raise NotImplementedError("this Quorvel library binds no blobs (an older library)")
        return bound

    def _later(self, name: str) -> Callable[..., Any]:
        if not hasattr(self._lib, name):
            raise NotImplementedError(f"this Quorvel library has no {name} (an older library)")
        return cast(Callable[..., Any], getattr(self._lib, name))

    def _change(self, folder: Optional[bytes], name: bytes) -> bool:
        """Puts FOLDER (None: the default folder) and NAME in force on this
        thread and, when the library takes them, makes them this object's,
        with its path; the process's location and the other threads' are
        left alone.  A relative folder in NAME goes below FOLDER, as the
        library's SetDBPath joins it."""
        inner, file_name = _split_name(name)
        if inner is not None:
            if not file_name:
                self._errors.text = "set_db_path: the name ends with a separator: it names no file"
                return False
            if folder is None:
                # The default folder, as the library looks it up (and
                # creates it): the path of the file name alone in it.
                if not self._finish(self._put((None, file_name))):
                    return False
                path = self._lib.GetDBPath() or b""
                folder = path[:len(path) - len(file_name) - len(_JOIN)]
            folder = folder + _JOIN + inner
        location = (folder, file_name)
        stored = bool(self._finish(self._put(location)))
        if stored:
            # Read once here, on the thread that has just set it, so that
            # get_db_path never has to set anything.
            self._own = (location, os.fsdecode(self._lib.GetDBPath() or b""), name)
        return stored

    def _finish(self, result: Any) -> Any:
        # Read on the same thread right after the call it explains: the
        # library keeps it for that thread until the thread's next call.
        reason = getattr(self._lib, _LAST_ERROR, None)
        self._errors.text = None if reason is None else _decode(reason())
        return result

    def set_db_path(self, name: Optional[StrOrBytesPath]) -> bool:
        """Names the database file (a path: str, bytes or os.PathLike) in
        the default folder (created when missing): this object's location
        from now on.  The name may hold a relative folder, as SetDBPath's
        may ("sub/app.db": in the folder sub, which is not created).  True;
        False for None or a name the library refuses (an empty one, one that
        ends with a separator), with the reason in last_error, and then
        nothing changes.  It never waits for another object's call."""
        encoded = _encode_path(name, "name")
        if encoded is None:
            # Refused by the library at once, changing nothing.
            return bool(self._finish(self._lib.SetDBPath(None)))
        return self._change(None, encoded)

    def set_custom_path(self, folder: Optional[StrOrBytesPath]) -> bool:
        """Replaces this object's folder with FOLDER, as given: it is not
        created (a data call fails with the reason when it is missing).
        Call it after set_db_path, which gives the name.  True; False when
        the library refuses the folder (None or an empty one included) or
        the object has no name yet, and then nothing changes."""
        encoded = _encode_path(folder, "folder")
        if encoded is None:
            return bool(self._finish(self._lib.SetCustomPath(None)))
        own = self._own
        if own is None:
            self._errors.text = "set_custom_path: no file name yet: call set_db_path first"
            return False
        return self._change(encoded, own[2])

    def get_db_path(self) -> str:
        """The path of this object's file: folder + separator + name, as the
        library gave it when the location was set, decoded with
        os.fsdecode, so it names the same file as the path given.  Never
        waits.  An object with no location of its own gives the process's
        path."""
        own = self._own
        if own is not None:
            return own[1]
        self._put(_PROCESS)
        raw = self._finish(self._lib.GetDBPath())
        return "" if raw is None else os.fsdecode(raw)

    def create_table(self, sql: Union[str, bytes]) -> bool:
        """Runs every statement of SQL, creating the file when missing.
        True when all ran; False when the file cannot be opened or a
        statement fails.  It takes no values: a script has no parameters."""
        return bool(self._call("CreateTableinDB", _encode(sql)))

    def update_value(self, sql: Union[str, bytes], *values: Value) -> bool:
        """Runs the one statement of SQL once on an existing file, with
        VALUES bound to its parameters by position (see the module's notes
        on values).  True when it ran, with rowcount and lastrowid telling
        what it changed; False when the file is missing, SQL holds a second
        statement, it does not compile, the values do not match its
        parameters or SQLite refused the change."""
        return bool(self._call("UpdateValueinDB", _encode(sql), self._prepare(values)))

    def count_rows(self, sql: Union[str, bytes], *values: Value) -> int:
        """The integer in the last column of the last row of the query, with
        VALUES bound to its parameters; 0 for no row and on every failure."""
        return int(self._call("CountRowsinDB", _encode(sql), self._prepare(values)) or 0)

    def get_date_time(self, sql: Union[str, bytes], *values: Value) -> str:
        """The text in the last column of the last row of the query (the
        GetDateTimeOfDB text), with VALUES bound to its parameters; "" for
        no row and on every failure."""
        # ctypes copies a c_char_p result into bytes as the call returns.
        return _decode(self._call("GetDateTimeOfDB", _encode(sql), self._prepare(values)))

    def get_data(self, sql: Union[str, bytes], *values: Value) -> str:
        """The same as get_date_time, through GetDATAfromDB.  A whole table
        comes back as one JSON text, for json.loads:
        SELECT json_group_array(json_object('id', id, 'body', body))
        FROM (SELECT id, body FROM notes ORDER BY id)."""
        return _decode(self._call("GetDATAfromDB", _encode(sql), self._prepare(values)))

    def set_busy_timeout(self, milliseconds: int) -> bool:
        """The longest any call of the process (every object's) may wait for
        a file another connection holds busy: 0, the default, waits without
        limit.  A call that reaches it gives its failure value, having
        changed nothing, with last_error "...: database is busy: waited N
        ms".  True when set; False for a negative limit, with the reason in
        last_error, and the limit in force stays.  An int beyond 64 bits
        raises OverflowError.  It never waits for a call."""
        milliseconds = operator.index(milliseconds)
        if not _INT64_MIN <= milliseconds <= _INT64_MAX:
            raise OverflowError(f"{milliseconds} ms does not fit in a signed 64-bit integer")
        return bool(self._finish(self._later("QuorvelSetBusyTimeout")(milliseconds)))

    def interrupt(self) -> None:
        """Stops every call in progress in the process, of any object on any
        thread, as soon as it can: a running statement, a wait for a busy
        file, a script before its next statement.  Each gives its failure
        value with last_error "...: interrupted" (a script's open
        transaction is rolled back); calls started afterwards run normally.
        It never waits for a call.  A host calls it (or
        the module's interrupt()) before it exits when a non-daemon thread
        may be inside a call: sys.exit waits for such a thread."""
        self._later("QuorvelInterrupt")()
        self._finish(None)
