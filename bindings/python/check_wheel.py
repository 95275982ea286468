# SPDX-License-Identifier: MIT
"""Checks a built wheel of the quorvel package and prints its listing.

    check_wheel.py WHEEL PLATFORM LICENSE LIBRARY...

The wheel's name and its WHEEL file carry the platform tag PLATFORM (a
platform wheel, not a pure one); it holds the typed package quorvel
(__init__.py and py.typed), each LIBRARY under quorvel.libs/, the
project's LICENSE in its .dist-info/licenses folder, named by METADATA
(2.4, with the licence as an SPDX expression, Requires-Python and
classifiers); every file matches its RECORD line (what pip checks on
install).  The long description is written for an index page: it tells
how to install from the index, not from a folder of the source tree.
"""

import base64
import hashlib
import os
import sys
import zipfile


def main(wheel, platform, licence, *libraries):
    faults = []
    tag = f"py3-none-{platform}"
    if not os.path.basename(wheel).endswith(f"-{tag}.whl"):
        faults.append(f"the name {os.path.basename(wheel)} has not the tag {tag}")
    with zipfile.ZipFile(wheel) as archive:
        for entry in archive.infolist():
            print(f"{entry.file_size:>10}  {entry.filename}")
        names = set(archive.namelist())
        infos = {name.split("/")[0] for name in names if name.split("/")[0].endswith(".dist-info")}
        if len(infos) != 1:
            return [f"not one .dist-info folder: {sorted(infos)}"]
        info = infos.pop()

        def text(name):
            return archive.read(f"{info}/{name}").decode("utf-8")

        wheel_file = text("WHEEL").splitlines()
        for line in (f"Tag: {tag}", "Root-Is-Purelib: false"):
            if line not in wheel_file:
                faults.append(f"WHEEL has no line '{line}': {wheel_file}")
        for name in ["quorvel/__init__.py"] + [f"quorvel.libs/{library}" for library in libraries]:
            if name not in names or archive.getinfo(name).file_size == 0:
                faults.append(f"no {name} (or an empty one) in the wheel")
        if "quorvel/py.typed" not in names:
            faults.append("no quorvel/py.typed: type checkers would take the package as untyped")
        with open(licence, "rb") as project_licence:
            if f"{info}/licenses/LICENSE" not in names or \
                    archive.read(f"{info}/licenses/LICENSE") != project_licence.read():
                faults.append(f"{info}/licenses/LICENSE is missing or not the project's LICENSE")
        header, _, description = text("METADATA").partition("\n\n")
        metadata = header.splitlines()
        for line in ("Metadata-Version: 2.4", "License-Expression: MIT", "License-File: LICENSE",
                     "Requires-Python: >=3.8", "Classifier: Typing :: Typed"):
            if line not in metadata:
                faults.append(f"METADATA has no line '{line}'")
        for line in metadata:
            field = line.split(":", 1)[0]
            if field == "License":
                faults.append("METADATA has a License field beside License-Expression (2.4 forbids it)")
            if field == "License-File" and f"{info}/licenses/{line.split(': ', 1)[1]}" not in names:
                faults.append(f"METADATA names {line}, which is not in {info}/licenses/")
        if "pip install quorvel" not in description or "pip install bindings/python\n" in description:
            faults.append("the long description does not say pip install quorvel, or says pip install bindings/python")
        recorded = {}
        for line in text("RECORD").splitlines():
            path, digest, _ = line.rsplit(",", 2)
            recorded[path] = digest
        for name in names - {f"{info}/RECORD"}:
            digest = base64.urlsafe_b64encode(hashlib.sha256(archive.read(name)).digest()).rstrip(b"=")
            if recorded.get(name) != "sha256=" + digest.decode("ascii"):
                faults.append(f"{name} does not match its RECORD line")
    return faults


if __name__ == "__main__":
    found = main(*sys.argv[1:])
    for fault in found:
        print(f"check_wheel: {fault}", file=sys.stderr)
    sys.exit(1 if found else 0)
