#!/usr/bin/env python3
"""Takes directory entries out of a .deb's data archive:  drop-folders.py DEB FOLDER...

CPack lists every parent folder of a packed file; dpkg then takes each one the package lists
away when it is empty and no other package lists it. The folders given are the system's, not the
package's: without an entry they stay whatever is removed or purged (the preinst makes a missing
one)."""
import io
import os
import subprocess
import sys
import tarfile
import tempfile

deb = os.path.abspath(sys.argv[1])
drop = {"./" + folder.strip("/") for folder in sys.argv[2:]}
with tempfile.TemporaryDirectory() as tmp:
    members = subprocess.run(["ar", "t", deb], capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["ar", "x", deb], cwd=tmp, check=True)
    data = next(m for m in members if m.startswith("data.tar"))
    with tarfile.open(os.path.join(tmp, data)) as source:
        out = io.BytesIO()
        mode = "w:xz" if data.endswith(".xz") else "w:gz" if data.endswith(".gz") else "w"
        with tarfile.open(fileobj=out, mode=mode, format=source.format) as target:
            for entry in source.getmembers():
                if entry.isdir() and entry.name.rstrip("/") in drop:
                    continue
                target.addfile(entry, source.extractfile(entry) if entry.isreg() else None)
    with open(os.path.join(tmp, data), "wb") as f:
        f.write(out.getvalue())
    os.remove(deb)
    # debian-binary first, as it was.
    subprocess.run(["ar", "rcD", deb] + members, cwd=tmp, check=True)
