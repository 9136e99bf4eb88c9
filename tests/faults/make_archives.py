"""Packs SRC_DIR/data into OUT_DIR as every format Sorvik reads.

Usage: make_archives.py SRC_DIR OUT_DIR. Entries are "data/" and its files,
in name order. RAR and 7z come from the hostile corpus writers (stored RAR 4,
Copy 7z) and from 7zz when it is installed.
"""
import bz2
import gzip
import io
import lzma
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../hostile"))
import make_hostile  # noqa: E402

src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
names = sorted(os.listdir(os.path.join(src, "data")))
files = [("data/" + n, open(os.path.join(src, "data", n), "rb").read()) for n in names]

with zipfile.ZipFile(os.path.join(out, "a.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("data/", b"")
    for n, d in files:
        z.writestr(n, d)
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
    t.add(os.path.join(src, "data"), "data", recursive=False)
    for n, d in files:
        info = tarfile.TarInfo(n)
        info.size = len(d)
        t.addfile(info, io.BytesIO(d))
raw = buf.getvalue()
open(os.path.join(out, "a.tar"), "wb").write(raw)
open(os.path.join(out, "a.tar.gz"), "wb").write(gzip.compress(raw, mtime=0))
open(os.path.join(out, "a.tar.bz2"), "wb").write(bz2.compress(raw))
open(os.path.join(out, "a.tar.xz"), "wb").write(lzma.compress(raw, format=lzma.FORMAT_XZ))
open(os.path.join(out, "single.bin.gz"), "wb").write(gzip.compress(b"".join(d for _, d in files), mtime=0))
open(os.path.join(out, "a.rar"), "wb").write(make_hostile.rar4_bytes(
    [("data", "dir", None)] + [(n.replace("/", "\\"), "file", d) for n, d in files]))
if shutil.which("7zz"):
    subprocess.run(["7zz", "a", "-bd", "-y", "-ms=off", os.path.join(out, "a.7z"), "data"],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)
else:
    open(os.path.join(out, "a.7z"), "wb").write(make_hostile.sevenz_bytes(
        [("data", "dir", None)] + [(n, "file", d) for n, d in files]))
