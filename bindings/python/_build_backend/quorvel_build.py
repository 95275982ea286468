"""The build backend of the quorvel package (PEP 517), in the tree.

It needs nothing beyond Python's standard library, so `pip install
bindings/python` works with any Python that has pip, without a package
index and without setuptools or wheel in the environment (a venv of Python
3.12 or later has neither).  The wheel holds quorvel.py and its metadata;
the metadata comes from the [project] table of pyproject.toml, the version
from the module's __version__.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_MODULE = "quorvel.py"


def _project():
    """The simple `key = "text"` entries of pyproject.toml's [project]
    table (the ones the metadata needs)."""
    entries, section = {}, None
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as toml:
        for line in toml:
            header = re.match(r"\s*\[([^\]]+)\]\s*$", line)
            if header:
                section = header.group(1).strip()
                continue
            entry = re.match(r'\s*([A-Za-z0-9_-]+)\s*=\s*"([^"]*)"\s*$', line)
            if section == "project" and entry:
                entries[entry.group(1)] = entry.group(2)
    return entries


def _version():
    with open(os.path.join(_ROOT, _MODULE), encoding="utf-8") as module:
        found = re.search(r'^__version__\s*=\s*"([^"]+)"', module.read(), re.M)
    if not found:
        raise RuntimeError(f"no __version__ in {_MODULE}")
    return found.group(1)


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    if "license" in project:
        # pyproject's SPDX expression, written in the License field of
        # metadata 2.1: the field pip show reports as "License:" (pip
        # before 25.1 reads no License-Expression, the 2.4 field, and 2.4
        # forbids the two together).
        lines.append(f"License: {project['license']}")
    body = ""
    if "readme" in project:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(_ROOT, project["readme"]), encoding="utf-8") as readme:
            body = readme.read()
    return "\n".join(lines) + "\n\n" + body


def _write_wheel(wheel_directory, files):
    """Writes a pure-Python wheel holding FILES (archive name -> bytes) and
    its .dist-info; returns the wheel's file name."""
    name, version = _project()["name"], _version()
    info = f"{name}-{version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = _metadata().encode("utf-8")
    files[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: quorvel_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    ).encode("ascii")
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")

    wheel_name = f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0)), data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open(os.path.join(_ROOT, _MODULE), "rb") as module:
        return _write_wheel(wheel_directory, {_MODULE: module.read()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder on sys.path, through a .pth file.
    return _write_wheel(wheel_directory, {"quorvel_source.pth": (_ROOT + "\n").encode("utf-8")})


def build_sdist(sdist_directory, config_settings=None):
    name, version = _project()["name"], _version()
    base = f"{name}-{version}"
    sources = [_MODULE, "pyproject.toml", "README.md", "_build_backend/quorvel_build.py"]
    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in sources:
            sdist.add(os.path.join(_ROOT, path), arcname=f"{base}/{path}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode("utf-8")
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return base + ".tar.gz"
