# SPDX-License-Identifier: MIT
# Copyright (c) 2026 the Quorvel developers
"""The build backend of the quorvel package (PEP 517), in the tree.

It needs nothing beyond Python's standard library, so `pip install
bindings/python` works with any Python that has pip, without a package
index and without setuptools or wheel in the environment (a venv of Python
3.12 or later has neither).

The wheel is a platform wheel: the package quorvel (quorvel.py as its
__init__.py, with py.typed: the module is annotated), and in quorvel.libs
beside it (the folder name auditwheel and delvewheel give a wheel's own
libraries) the native library, which the module loads before any other.

- Linux (manylinux_X_Y_<arch>): the backend configures the project with
  CMake (tests and the command off, QUORVEL_BUNDLED_SQLITE on, so the
  pinned SQLite amalgamation is linked into libquorvel.so, hidden, and the
  library needs no SQLite of the system; QUORVEL_STATIC_RUNTIME on, so
  libstdc++ and libgcc are linked in too), builds and installs the runtime
  component, and carries libquorvel.so.<major> under its SONAME.  The tag
  is computed from the built library: its NEEDED entries must all be
  glibc's own libraries (the manylinux rule), and X.Y is the newest
  GLIBC_X.Y symbol version it asks for, the oldest glibc it runs on.
- Windows (win_amd64): from a folder of the Windows build that holds
  Quorvel.dll and sqlite3.dll (build/windows/windows, made by
  ./run.sh windows), named by the windows-folder setting; nothing is built.

The settings, as pip's --config-settings KEY=VALUE or from the environment:

  build-dir       QUORVEL_WHEEL_BUILD_DIR     CMake's build folder, kept (a temporary one otherwise)
  sqlite-source   QUORVEL_SQLITE_SOURCE_DIR   an unpacked amalgamation (else scripts/fetch-sqlite.sh
                                              takes it from its cache or npm)
  source-dir      QUORVEL_SOURCE_DIR          the project's tree (else the sdist's _project/ or ../..)
  windows-folder  QUORVEL_WHEEL_WINDOWS_FOLDER  the Windows folder: a win_amd64 wheel from it

The metadata (Metadata-Version 2.4) comes from the [project] table of
pyproject.toml, the version from the module's __version__; LICENSE (and
NOTICES.txt, for the SQLite inside) go into the .dist-info folder's
licenses/, named by License-File fields beside the License-Expression.  An
editable install puts the source folder on sys.path and carries no library
(the module then finds one by QUORVEL_LIBRARY or the system's loader).
"""

import base64
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_MODULE = "quorvel.py"
# In the wheel the module is the package quorvel, marked as typed.
_PACKAGE = "quorvel"
# The folder beside the module that holds the carried library.
_LIBS = "quorvel.libs"
# The parts of the project's tree that a build of the library alone needs
# (tests and the command off): what the sdist carries under _project/.
_PROJECT_PARTS = ["CMakeLists.txt", "LICENSE", "cmake", "Quorvel", "packaging",
                  "scripts/fetch-sqlite.sh", "scripts/sqlite-release.env"]
_WINDOWS_FILES = ["Quorvel.dll", "sqlite3.dll"]


def _project():
    """The entries of pyproject.toml's [project] table that the metadata
    needs: `key = "text"`, and `key = [` followed by one "text", per line
    up to `]` (a list).  (tomllib is Python 3.11's; the backend runs on 3.8.)"""
    entries, section, listing = {}, None, None
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as toml:
        for line in toml:
            if listing is not None:
                if line.strip() == "]":
                    listing = None
                    continue
                item = re.match(r'\s*"([^"]*)",?\s*$', line)
                if not item:
                    raise RuntimeError(f"quorvel_build: pyproject.toml: cannot read the list line {line!r}")
                listing.append(item.group(1))
                continue
            header = re.match(r"\s*\[([^\]]+)\]\s*$", line)
            if header:
                section = header.group(1).strip()
                continue
            entry = re.match(r'\s*([A-Za-z0-9_-]+)\s*=\s*"([^"]*)"\s*$', line)
            opened = re.match(r"\s*([A-Za-z0-9_-]+)\s*=\s*\[\s*$", line)
            if section == "project" and entry:
                entries[entry.group(1)] = entry.group(2)
            elif section == "project" and opened:
                listing = entries[opened.group(1)] = []
    return entries


def _version():
    with open(os.path.join(_ROOT, _MODULE), encoding="utf-8") as module:
        found = re.search(r'^__version__\s*=\s*"([^"]+)"', module.read(), re.M)
    if not found:
        raise RuntimeError(f"no __version__ in {_MODULE}")
    return found.group(1)


def _licence_files(source):
    """The licence texts for the .dist-info folder: Quorvel's LICENSE, and
    the notices of what its binaries contain (SQLite)."""
    return {
        "LICENSE": os.path.join(source, "LICENSE"),
        "NOTICES.txt": os.path.join(source, "packaging", "NOTICES.txt"),
    }


def _metadata(licence_names=()):
    project = _project()
    lines = [
        "Metadata-Version: 2.4",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
    ]
    if project.get("keywords"):
        lines.append(f"Keywords: {','.join(project['keywords'])}")
    if "license" in project:
        # pyproject's SPDX expression (License-Expression, metadata 2.4),
        # never with the older License field beside it, which 2.4 forbids.
        lines.append(f"License-Expression: {project['license']}")
    # The licence files in the .dist-info folder's licenses/, named as
    # setuptools names them.
    lines.extend(f"License-File: {name}" for name in licence_names)
    lines.extend(f"Classifier: {classifier}" for classifier in project.get("classifiers", []))
    lines.append(f"Requires-Python: {project['requires-python']}")
    body = ""
    if "readme" in project:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(_ROOT, project["readme"]), encoding="utf-8") as readme:
            body = readme.read()
    return "\n".join(lines) + "\n\n" + body


def _read(path):
    with open(path, "rb") as data:
        return data.read()


def _write_wheel(wheel_directory, files, platform=None, licences=None):
    """Writes a wheel holding FILES (archive name -> bytes), its LICENCES
    (name -> path) and its .dist-info; a platform wheel for PLATFORM (a tag
    such as linux_x86_64), else a pure-Python one.  Returns the wheel's file
    name."""
    name, version = _project()["name"], _version()
    info = f"{name}-{version}.dist-info"
    licences = licences or {}
    tag = f"py3-none-{platform}" if platform else "py3-none-any"
    files = dict(files)
    for licence, path in licences.items():
        # Where metadata 2.4 puts the files its License-File fields name.
        files[f"{info}/licenses/{licence}"] = _read(path)
    files[f"{info}/METADATA"] = _metadata(list(licences)).encode("utf-8")
    files[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: quorvel_build\n"
        f"Root-Is-Purelib: {'false' if platform else 'true'}\nTag: {tag}\n"
    ).encode("ascii")
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")

    wheel_name = f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            # The library keeps its execute bit, as the build made it.
            entry.external_attr = (0o755 if path.startswith(_LIBS + "/") else 0o644) << 16
            wheel.writestr(entry, data, zipfile.ZIP_DEFLATED)
    return wheel_name


def _setting(config_settings, key, variable):
    """A setting: pip's --config-settings KEY=VALUE, else the environment."""
    value = (config_settings or {}).get(key) or os.environ.get(variable)
    return value or None


def _project_source(config_settings):
    """The project's tree: the source-dir setting, the sdist's _project/,
    or the repository around bindings/python."""
    given = _setting(config_settings, "source-dir", "QUORVEL_SOURCE_DIR")
    candidates = [given] if given else [os.path.join(_ROOT, "_project"), os.path.dirname(os.path.dirname(_ROOT))]
    for candidate in candidates:
        if os.path.isfile(os.path.join(candidate, "CMakeLists.txt")) and \
                os.path.isfile(os.path.join(candidate, "Quorvel", "exports.txt")):
            return os.path.abspath(candidate)
    raise RuntimeError("quorvel_build: no Quorvel source tree (CMakeLists.txt and Quorvel/) at "
                       + " or ".join(candidates) + "; set QUORVEL_SOURCE_DIR")


def _run(command):
    # CMake's output goes to stderr, which pip shows when a build fails.
    print("quorvel_build:", " ".join(command), file=sys.stderr, flush=True)
    try:
        output = sys.stderr.fileno()
    except (AttributeError, OSError, ValueError):   # a frontend's stand-in for stderr
        output = None
    subprocess.run(command, check=True, stdout=output)


def _linux_library(config_settings, source):
    """Builds the library with the bundled SQLite; returns (file name in
    the wheel, bytes)."""
    cmake = shutil.which("cmake")
    if not cmake:
        raise RuntimeError("quorvel_build: CMake is needed to build the library (apt-get install cmake)")
    build_dir = _setting(config_settings, "build-dir", "QUORVEL_WHEEL_BUILD_DIR")
    temporary = None if build_dir else tempfile.mkdtemp(prefix="quorvel-wheel-")
    build_dir = os.path.abspath(build_dir or temporary)
    try:
        configure = [cmake, "-S", source, "-B", build_dir,
                     "-DCMAKE_BUILD_TYPE=Release",
                     "-DQUORVEL_BUILD_TESTS=OFF",
                     "-DQUORVEL_BUILD_TOOLS=OFF",
                     "-DQUORVEL_BUNDLED_SQLITE=ON",
                     "-DQUORVEL_STATIC_RUNTIME=ON"]
        sqlite = _setting(config_settings, "sqlite-source", "QUORVEL_SQLITE_SOURCE_DIR")
        if sqlite:
            configure.append(f"-DQUORVEL_SQLITE_SOURCE_DIR={os.path.abspath(sqlite)}")
        fresh = not os.path.exists(os.path.join(build_dir, "CMakeCache.txt"))
        if fresh and not os.environ.get("CMAKE_GENERATOR") and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        _run(configure)
        _run([cmake, "--build", build_dir, "--target", "quorvel", "--parallel"])
        stage = os.path.join(build_dir, "wheel-stage")
        shutil.rmtree(stage, ignore_errors=True)
        _run([cmake, "--install", build_dir, "--prefix", stage, "--component", "runtime", "--strip"])
        # The installed library file itself (not its SONAME link), carried
        # under the SONAME, the name the module loads.
        soname = f"libquorvel.so.{_version().split('.')[0]}"
        found = [os.path.join(folder, name) for folder, _, names in os.walk(stage) for name in names
                 if name.startswith(soname) and not os.path.islink(os.path.join(folder, name))]
        if len(found) != 1:
            raise RuntimeError(f"quorvel_build: the install holds {found or 'no'} {soname}*")
        return soname, _read(found[0])
    finally:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)


# The libraries a manylinux wheel's library may need from the system: glibc
# and its parts (PEP 600 leaves the rest to the wheel, which links them in).
_GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
                    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}


def _elf_dependencies(data):
    """The NEEDED entries of a 64-bit little-endian ELF shared library, and
    the symbol versions it asks of each library (.gnu.version_r), as
    ([needed...], {library: {version...}})."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise RuntimeError("quorvel_build: the library is not a 64-bit little-endian ELF file")
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    sections = []
    for index in range(count):
        # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info
        fields = struct.unpack_from("<IIQQQQII", data, section_offset + index * entry_size)
        sections.append({"type": fields[1], "offset": fields[4], "size": fields[5], "link": fields[6],
                         "info": fields[7]})

    def string(table, offset):
        start = sections[table]["offset"] + offset
        return data[start:data.index(b"\0", start)].decode("ascii")

    needed, versions = [], {}
    for section in sections:
        if section["type"] == 6:   # SHT_DYNAMIC: (tag, value) pairs, DT_NEEDED = 1
            for at in range(section["offset"], section["offset"] + section["size"], 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == 1:
                    needed.append(string(section["link"], value))
        elif section["type"] == 0x6FFFFFFE:   # SHT_GNU_verneed: sh_info entries
            at = section["offset"]
            for _ in range(section["info"]):
                _, aux_count, file_name, aux, following = struct.unpack_from("<HHIII", data, at)
                names = versions.setdefault(string(section["link"], file_name), set())
                aux_at = at + aux
                for _ in range(aux_count):
                    _, _, _, name, aux_following = struct.unpack_from("<IHHII", data, aux_at)
                    names.add(string(section["link"], name))
                    aux_at += aux_following
                at += following
    return needed, versions


def _manylinux_platform(library, platform):
    """The manylinux_X_Y_<arch> tag that LIBRARY (bytes) meets, for the
    platform tag PLATFORM (linux_x86_64, ...): X.Y is the newest GLIBC_X.Y
    it asks for.  Raises when it needs a library outside glibc."""
    needed, versions = _elf_dependencies(library)
    foreign = sorted(set(needed) - _GLIBC_LIBRARIES)
    if foreign:
        raise RuntimeError(f"quorvel_build: the library needs {', '.join(foreign)} beyond glibc; a manylinux "
                           "wheel carries everything else (QUORVEL_STATIC_RUNTIME links libstdc++ and libgcc in)")
    glibc = [tuple(int(part) for part in name[len("GLIBC_"):].split("."))
             for names in versions.values() for name in names if re.fullmatch(r"GLIBC_\d+(\.\d+)+", name)]
    # glibc 2.17 is the oldest a manylinux tag names (manylinux2014).
    floor = max(glibc + [(2, 17)])[:2]
    return f"manylinux_{floor[0]}_{floor[1]}_{platform[len('linux_'):]}"


def _pe_machine(data):
    """The machine field of a PE file's header (0x8664: x64), or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    header = int.from_bytes(data[0x3C:0x40], "little")
    if data[header:header + 4] != b"PE\0\0":
        return None
    return int.from_bytes(data[header + 4:header + 6], "little")


def _windows_libraries(folder):
    """Quorvel.dll and its sqlite3.dll from the Windows folder: (archive
    name -> bytes), both checked to be x64 DLLs."""
    files = {}
    for name in _WINDOWS_FILES:
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            raise RuntimeError(f"quorvel_build: no {name} in the Windows folder {folder}")
        data = _read(path)
        if _pe_machine(data) != 0x8664:
            raise RuntimeError(f"quorvel_build: {path} is not a 64-bit (x64) Windows DLL")
        files[f"{_LIBS}/{name}"] = data
    return files


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    source = _project_source(config_settings)
    # The module as the package's __init__.py, with the marker that says
    # its annotations are for type checkers (PEP 561 types packages, not
    # single modules).
    files = {f"{_PACKAGE}/__init__.py": _read(os.path.join(_ROOT, _MODULE)), f"{_PACKAGE}/py.typed": b""}
    windows = _setting(config_settings, "windows-folder", "QUORVEL_WHEEL_WINDOWS_FOLDER")
    if windows:
        files.update(_windows_libraries(windows))
        platform = "win_amd64"
    elif sys.platform.startswith("linux"):
        name, data = _linux_library(config_settings, source)
        files[f"{_LIBS}/{name}"] = data
        platform = _manylinux_platform(data, re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform()))
    else:
        raise RuntimeError("quorvel_build: the library is built here on Linux only; a Windows wheel "
                           "comes from the Windows build's folder (QUORVEL_WHEEL_WINDOWS_FOLDER)")
    return _write_wheel(wheel_directory, files, platform, _licence_files(source))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder on sys.path, through a .pth file.
    return _write_wheel(wheel_directory, {"quorvel_source.pth": (_ROOT + "\n").encode("utf-8")})


def build_sdist(sdist_directory, config_settings=None):
    """The binding's files, and under _project/ the parts of the project's
    tree that its library's build needs."""
    name, version = _project()["name"], _version()
    base = f"{name}-{version}"
    source = _project_source(config_settings)
    sources = [_MODULE, "pyproject.toml", "README.md", "_build_backend/quorvel_build.py"]

    def skip_caches(info):
        return None if "__pycache__" in info.name.split("/") else info

    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in sources:
            sdist.add(os.path.join(_ROOT, path), arcname=f"{base}/{path}")
        for path in _PROJECT_PARTS:
            sdist.add(os.path.join(source, path), arcname=f"{base}/_project/{path}", filter=skip_caches)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode("utf-8")
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return base + ".tar.gz"
