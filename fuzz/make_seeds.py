#!/usr/bin/env python3
"""Builds the seed corpora of the fuzz targets from the test fixtures.

Usage: make_seeds.py OUT_DIR. Writes OUT_DIR/<target>/<seed> for every fuzz
target: the ZIP reader fixtures (tests/zip/zipfixtures.py), small archives
made with the peer tools (7zz, Python's zipfile and tarfile, gzip, bzip2,
xz), the RAR test fixtures, and short texts for the name, command and
command-line targets. Seeds stay small so that the fuzzers mutate fast.
"""
import bz2
import gzip
import io
import json
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_SEED = 64 * 1024


def put(out, target, name, data):
    if len(data) > MAX_SEED:
        return
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def zip_seeds(out, work):
    fixtures = os.path.join(work, "zipfix")
    os.makedirs(fixtures)
    subprocess.run([sys.executable, os.path.join(ROOT, "tests/zip/zipfixtures.py"), "all",
                    fixtures], check=True, stdout=subprocess.DEVNULL)
    for n in sorted(os.listdir(fixtures)):
        if n.endswith(".zip"):
            data = open(os.path.join(fixtures, n), "rb").read()
            put(out, "fuzz_zip", n, data)
            put(out, "fuzz_archive", n, data)
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            z.writestr("docs/", b"")
            z.writestr("docs/a.txt", b"alpha " * 40)
            z.writestr("__MACOSX/docs/._a.txt", b"junk")
            z.writestr("\u6587\u4ef6.txt", b"chinese name")
            z.writestr("../evil.txt", b"evil")
        put(out, "fuzz_zip", "py_method%d.zip" % method, buf.getvalue())
        put(out, "fuzz_archive", "py_method%d.zip" % method, buf.getvalue())


def sevenz_seeds(out, work):
    if not shutil.which("7zz"):
        print("7zz not found: no 7z seeds", file=sys.stderr)
        return
    src = os.path.join(work, "src7")
    os.makedirs(os.path.join(src, "d/sub"))
    open(os.path.join(src, "d/a.txt"), "wb").write(b"hello world\n" * 50)
    open(os.path.join(src, "d/sub/b.bin"), "wb").write(bytes(range(256)) * 8)
    open(os.path.join(src, "d/empty"), "wb").close()
    os.makedirs(os.path.join(src, "d/emptydir"))
    variants = {
        "lzma2": ["-m0=lzma2"], "lzma": ["-m0=lzma"], "copy": ["-m0=copy"],
        "ppmd": ["-m0=ppmd"], "bzip2": ["-m0=bzip2"], "deflate": ["-m0=deflate"],
        "bcj": ["-mf=BCJ"], "delta": ["-mf=Delta:4"], "nonsolid": ["-ms=off"],
        "plainheader": ["-mhc=off"],
    }
    for name, opts in variants.items():
        arc = os.path.join(work, name + ".7z")
        r = subprocess.run(["7zz", "a", "-bd", "-y", arc, "d"] + opts, cwd=src,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            data = open(arc, "rb").read()
            put(out, "fuzz_sevenz", name + ".7z", data)
            put(out, "fuzz_archive", name + ".7z", data)
    # Deflate64 streams for the decoder, cut out of ZIP entries 7-Zip writes.
    for name, content in (("text", b"the quick brown fox " * 4000),
                          ("bytes", bytes(range(256)) * 300 + b"\0" * 70000)):
        f = os.path.join(work, name + ".d64src")
        open(f, "wb").write(content)
        arc = os.path.join(work, name + ".d64.zip")
        r = subprocess.run(["7zz", "a", "-bd", "-y", "-tzip", "-mm=Deflate64", arc, f],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            continue
        data = open(arc, "rb").read()
        put(out, "fuzz_zip", name + ".d64.zip", data)
        nlen, xlen = struct.unpack("<HH", data[26:30])
        csize = struct.unpack("<I", data[18:22])[0]
        raw = data[30 + nlen + xlen:30 + nlen + xlen + csize]
        put(out, "fuzz_deflate64", name, b"\x07\x05" + raw)
    # PPMd variant I streams (ZIP method 98) for the decoder, behind its mode
    # byte (bit 7: the stream starts with ZIP's header), a memory byte and
    # the output size.
    ppmd_inputs = (("text", b"the quick brown fox jumps over the lazy dog\n" * 180),
                   ("mixed", bytes(range(256)) * 8 + "\u538b\u7f29 data ".encode() * 300),
                   ("tiny", b"a"))
    for name, content in ppmd_inputs:
        for opts in ("o=2:mem=1m", "o=6:mem=1m:a=1", "o=16:mem=1m:a=0"):
            f = os.path.join(work, name + ".ppmdsrc")
            open(f, "wb").write(content)
            arc = os.path.join(work, name + ".ppmd.zip")
            if os.path.exists(arc):
                os.remove(arc)
            r = subprocess.run(["7zz", "a", "-bd", "-y", "-tzip", "-m0=PPMd:" + opts, arc, f],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode != 0:
                continue
            data = open(arc, "rb").read()
            if struct.unpack("<H", data[8:10])[0] != 98:
                continue
            label = name + "_" + opts.replace(":", "_").replace("=", "")
            put(out, "fuzz_zip", label + ".zip", data)
            nlen, xlen = struct.unpack("<HH", data[26:30])
            csize = struct.unpack("<I", data[18:22])[0]
            raw = data[30 + nlen + xlen:30 + nlen + xlen + csize]
            put(out, "fuzz_ppmd8", label, b"\x80\x00" + struct.pack("<H", len(content)) + raw)
    for i, content in enumerate((b"", b"a", b"abcabcabcabc" * 100, bytes(range(256)) * 4)):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        put(out, "fuzz_deflate64", "deflate%d" % i, bytes([i, i * 50]) + c.compress(content) + c.flush())


def tar_bytes(fmt, entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, kind, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1600000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind == "sym":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                t.addfile(info)
            elif kind == "hard":
                info.type = tarfile.LNKTYPE
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def tar_seeds(out):
    entries = [("dir/", "dir", None), ("dir/a.txt", "file", b"alpha\n" * 20),
               ("dir/l", "sym", "a.txt"), ("dir/h", "hard", "dir/a.txt"),
               ("__MACOSX/._a", "file", b"junk"), ("\u00e9t\u00e9/b", "file", b"beta")]
    long = [("x" * 120 + "/" + "y" * 120, "file", b"long name")]
    tars = {
        "ustar": tar_bytes(tarfile.USTAR_FORMAT, entries),
        "gnu": tar_bytes(tarfile.GNU_FORMAT, entries + long),
        "pax": tar_bytes(tarfile.PAX_FORMAT, entries + long),
    }
    wraps = {0: lambda d: d, 1: lambda d: gzip.compress(d, mtime=0), 2: bz2.compress,
             3: lambda d: lzma.compress(d, format=lzma.FORMAT_XZ)}
    for fmt, data in tars.items():
        for sel, wrap in wraps.items():
            blob = wrap(data)
            put(out, "fuzz_tar", "%s.%d" % (fmt, sel), bytes([sel]) + blob)
            put(out, "fuzz_archive", "%s.%d" % (fmt, sel), blob)
    single = b"just one file, not a tar\n" * 20
    for sel, wrap in wraps.items():
        if sel:
            put(out, "fuzz_tar", "single.%d" % sel, bytes([sel]) + wrap(single))
            put(out, "fuzz_archive", "single.%d" % sel, wrap(single))
    two = gzip.compress(b"first member\n") + gzip.compress(b"second member\n")
    put(out, "fuzz_tar", "two_members.1", b"\x01" + two)


def rar_seeds(out):
    d = os.path.join(ROOT, "tests/rar/fixtures")
    if not os.path.isdir(d):
        print("RAR fixtures not found: no RAR seeds", file=sys.stderr)
        return
    for sub in ("libarchive", "libarchive/hostile", "rarfile"):
        folder = os.path.join(d, sub)
        for n in sorted(os.listdir(folder)):
            p = os.path.join(folder, n)
            if n.endswith(".rar") and os.path.isfile(p):
                data = open(p, "rb").read()
                put(out, "fuzz_rar", n, data)
                put(out, "fuzz_archive", n, data)


def text_seeds(out):
    names = ["a/b.txt", "../x", "a/../../x", "a/..", "./a", "a/./b", "C:\\Windows\\x", "c:x",
             "\\/etc/x", "/etc/passwd", "\\\\server\\share\\x", "", "/", "///", "/\\", ".",
             "__MACOSX/", "__MACOSX/a/._b", "a/.DS_Store", "a\\._b", "._x", "__MACOSX_old/x",
             "a/._", "docs/a:b", "docs/\ndocs/", "docs/a.txt\ndocs\n/", "e\u0301"]
    for i, n in enumerate(names):
        put(out, "fuzz_names", "name%02d" % i, n.encode("utf-8"))
    gbk = ["\u4e2d\u6587\u540d\u79f0.txt", "\u6587\u6863/\u62a5\u544a.doc", "\u20ac\u3000"]
    for i, t in enumerate(gbk):
        put(out, "fuzz_gbk", "gbk%d" % i, t.encode("gb18030"))
    put(out, "fuzz_gbk", "bom8", b"\xef\xbb\xbfabc")
    put(out, "fuzz_gbk", "bom16le", b"\xff\xfea\x00b\x00")
    put(out, "fuzz_gbk", "bom16be", b"\xfe\xff\x00a\x00b")
    put(out, "fuzz_gbk", "four_byte", b"\x81\x30\x81\x30\x84\x31\xa4\x39\xe3\x32\x9a\x35")
    put(out, "fuzz_gbk", "decomposed", "Cafe\u0301 \u1100\u1161".encode("utf-8"))
    put(out, "fuzz_gbk", "bad", b"\x81\xff\x80\xa0\xfe")

    commands = [
        (0, {"path": "/tmp/a.zip"}),
        (1, {"path": "a.zip"}),
        (2, {"path": "/a.zip", "dest": "/out", "password": None, "selection": ["a/", "b"]}),
        (2, {"path": "/a.zip", "dest": "/out", "selection": []}),
        (3, {"args": {"sources": ["/a", "/b"], "dest": "/x.zip", "format": "zip",
                      "level": "max"}, "password": None}),
        (3, {"args": {"sources": [], "dest": "/x.7z", "format": "7z", "level": "fast"}}),
        (4, {"taskId": 1}), (4, {"taskId": -1}), (4, {"taskId": 4294967296}), (4, {"taskId": 1.5}),
        (5, {"path": "/"}), (6, {}), (7, {}), (8, {"url": "https://example.org"}),
        (9, {"path": "/tmp"}), (10, {}),
    ]
    for i, (sel, args) in enumerate(commands):
        put(out, "fuzz_commands", "cmd%02d" % i, bytes([sel]) + json.dumps(args).encode())
    put(out, "fuzz_commands", "dup", b"\x03" + b'{"args":{"sources":[],"dest":"a","dest":"b",'
        b'"format":"zip","level":"x"}}')
    put(out, "fuzz_commands", "marker", b"\x03" + b'{"args":{"\\u0001duplicates":["dest"],'
        b'"sources":[],"dest":"a","format":"zip","level":"x"}}')

    launches = [["--extract", "/a.zip"], ["--compress", "/a", "/b"], ["-x", "--open", "a"],
                ["--extract-here", b"\xff\xfe.zip"], ["--compress-7z"], ["--compress-zip", "", "x"]]
    for i, args in enumerate(launches):
        data = b"\0".join(a.encode("utf-8", "surrogateescape") if isinstance(a, str) else a
                          for a in args)
        put(out, "fuzz_launch", "args%d" % i, data)


def main():
    out = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        zip_seeds(out, work)
        sevenz_seeds(out, work)
    tar_seeds(out)
    rar_seeds(out)
    text_seeds(out)


if __name__ == "__main__":
    main()
