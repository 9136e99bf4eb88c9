"""Builds the ZIP archives the reader tests use.

Usage: zipfixtures.py NAME|all OUT_DIR. Writes OUT_DIR/NAME.zip (and, for some
fixtures, the source files next to it). Raw archives are laid out byte by byte
here so that names, methods, sizes and end records can be anything.
"""
import os
import random
import struct
import subprocess
import sys
import zipfile
import zlib

DATE = (2021, 3, 4, 5, 6, 8)


def dos(dt=DATE):
    y, mo, d, h, mi, s = dt
    return ((y - 1980) << 9) | (mo << 5) | d, (h << 11) | (mi << 5) | (s // 2)


def payload():
    """About 700 KB: text, a random block repeated 40 KB later, a long run."""
    rnd = random.Random(7)
    text = b"".join(b"line %d %d\n" % (i, i * i % 9973) for i in range(20000))
    block = bytes(rnd.getrandbits(8) for _ in range(30000))
    gap = bytes(rnd.getrandbits(8) for _ in range(12000))
    return text + block + gap + block + b"\0" * 200000 + text[:100000]


def build(path, entries, zip64=False, disk=0, prefix=b""):
    """entries: dicts with name (bytes), data (stored bytes), and optional
    method, flags, crc, usize, csize, date, time, extra."""
    out = bytearray(prefix)
    central = bytearray()
    for e in entries:
        name = e["name"]
        data = e.get("data", b"")
        method = e.get("method", 0)
        flags = e.get("flags", 0)
        crc = e.get("crc", zlib.crc32(e.get("plain", data)) & 0xFFFFFFFF)
        usize = e.get("usize", len(e.get("plain", data)))
        csize = e.get("csize", len(data))
        date, time = dos()
        date = e.get("date", date)
        time = e.get("time", time)
        offset = len(out) - len(prefix)
        if zip64:
            lextra = struct.pack("<HHQQ", 1, 16, usize, csize)
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, flags, method, time, date, crc,
                               0xFFFFFFFF, 0xFFFFFFFF, len(name), len(lextra))
            out += name + lextra + data
            cextra = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, flags, method, time,
                                   date, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(cextra), 0,
                                   0, 0, 0, 0xFFFFFFFF)
            central += name + cextra
        else:
            extra = e.get("extra", b"")
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, time, date, crc,
                               csize, usize, len(name), len(extra))
            out += name + extra + data
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, time,
                                   date, crc, csize, usize, len(name), len(extra), 0, 0, 0, 0,
                                   e.get("offset", offset))
            central += name + extra
    cd_offset = len(out) - len(prefix)
    out += central
    n = len(entries)
    if zip64:
        e64 = len(out) - len(prefix)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central),
                           cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, e64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, n, n, len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def fixture(name, out_dir):
    path = os.path.join(out_dir, name + ".zip")
    if name == "basic":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for n, data in [("a/", b""), ("a/b.txt", b"bee\n" * 100), ("c.txt", b"sea\n"),
                            ("__MACOSX/._c.txt", b"junk")]:
                z.writestr(zipfile.ZipInfo(n, DATE), data, zipfile.ZIP_DEFLATED)
    elif name == "names":
        build(path, [
            {"name": "中文.txt".encode("gbk"), "data": b"gbk"},
            {"name": "日本.txt".encode("utf-8"), "data": b"utf8 without flag"},
            {"name": "e\u0301.txt".encode("utf-8"), "data": b"nfd"},
            {"name": b"ab\x81 c.txt", "data": b"broken"},
            {"name": b"docs\\", "data": b""},
            {"name": b"docs/", "data": b"", "date": 0, "time": 0},
        ])
    elif name == "payload":
        with open(os.path.join(out_dir, "payload.bin"), "wb") as f:
            f.write(payload())
        return
    elif name in ("py_stored", "py_deflate", "py_bzip2", "py_lzma"):
        method = {"py_stored": zipfile.ZIP_STORED, "py_deflate": zipfile.ZIP_DEFLATED,
                  "py_bzip2": zipfile.ZIP_BZIP2, "py_lzma": zipfile.ZIP_LZMA}[name]
        with zipfile.ZipFile(path, "w", method) as z:
            z.writestr("payload.bin", payload())
            z.writestr("empty.txt", b"")
    elif name == "zstd":
        data = payload()
        packed = subprocess.run(["zstd", "-q", "-c", "-3"], input=data, capture_output=True,
                                check=True).stdout
        build(path, [{"name": b"payload.bin", "method": 93, "data": packed, "plain": data}])
    elif name == "zip64":
        data = payload()
        build(path, [{"name": b"dir/", "data": b""},
                     {"name": b"dir/payload.bin", "method": 8, "data": deflate(data),
                      "plain": data}], zip64=True)
    elif name == "sfx":  # a stub in front, offsets relative to the archive
        build(path, [{"name": b"x.txt", "data": b"inside"}], prefix=b"MZ" + b"\0" * 998)
    elif name == "split":
        build(path, [{"name": b"x.txt", "data": b"x"}], disk=1)
    elif name == "badcrc":
        build(path, [{"name": b"x.txt", "method": 8, "data": deflate(b"hello" * 99),
                      "plain": b"hello" * 99, "crc": 1234}])
    elif name == "baddata":
        packed = bytearray(deflate(payload()))
        packed[len(packed) // 2] ^= 0x55
        build(path, [{"name": b"x.bin", "method": 8, "data": bytes(packed), "plain": payload()}])
    elif name == "badoffset":
        build(path, [{"name": b"ok.txt", "data": b"fine"},
                     {"name": b"far.txt", "data": b"far", "offset": 10 ** 9}])
    elif name == "bigclaim":  # sizes far beyond the file
        build(path, [{"name": b"ok.txt", "data": b"fine"},
                     {"name": b"huge.bin", "data": b"tiny", "usize": 0xFFFFFFF0,
                      "csize": 0xFFFFFFF0}])
    elif name == "lying_size":  # intact data, directory says 10 bytes
        build(path, [{"name": b"x.txt", "data": b"twenty bytes of data", "usize": 10}])
    elif name == "lying_deflate":  # intact deflated data, wrong sizes in the directory
        text = b"twenty bytes of data"
        build(path, [{"name": b"small.txt", "method": 8, "data": deflate(text), "plain": text,
                      "usize": 10}])
    elif name == "evil":
        build(path, [{"name": b"good.txt", "data": b"good"},
                     {"name": b"../evil.txt", "data": b"evil"},
                     {"name": b"after.txt", "data": b"after"}])
    elif name == "unknown_method":
        build(path, [{"name": b"wavpack.bin", "method": 97, "data": b"????", "plain": b"????"},
                     {"name": b"plain.txt", "data": b"plain"}])
    elif name == "overlap_same":  # 40 central entries on one compressed block
        zeros = b"\0" * (1 << 20)
        block = deflate(zeros)
        crc = zlib.crc32(zeros)
        build(path, [{"name": b"bomb0.bin", "method": 8, "data": block, "plain": zeros}] +
              [{"name": b"bomb%d.bin" % i, "method": 8, "data": b"", "csize": len(block),
                "usize": len(zeros), "crc": crc, "offset": 0} for i in range(1, 40)])
    elif name == "overlap_inside":  # the second header lies inside the first's data
        build(path, [{"name": b"outer.bin", "data": b"o" * 200},
                     {"name": b"inner.bin", "data": b"i", "offset": 30 + 9 + 50}])
    elif name == "overlap_cd":  # the data runs on into the central directory
        build(path, [{"name": b"a.txt", "data": b"aaaa"},
                     {"name": b"b.txt", "data": b"bbbb", "csize": 4 + 30}])
    elif name == "links":  # symlinks made by zip -y, and two Python cannot get from a disk
        def link(z, entry, target, method):
            info = zipfile.ZipInfo(entry, DATE)
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, target, method)
        with zipfile.ZipFile(path, "w") as z:
            link(z, "long", "x/" * 2600, zipfile.ZIP_STORED)  # over 4 KiB: not read
            link(z, "packed", "deep/" * 300 + "t", zipfile.ZIP_DEFLATED)
        src = os.path.join(out_dir, "links-src")
        os.makedirs(src, exist_ok=True)
        for entry, target in [("short", "../t x.txt"), ("secret", "hidden/target")]:
            if not os.path.lexists(os.path.join(src, entry)):
                os.symlink(target, os.path.join(src, entry))
        subprocess.run(["zip", "-q", "-y", path, "short"], cwd=src, check=True)
        subprocess.run(["zip", "-q", "-y", "-P", "pw", path, "secret"], cwd=src, check=True)
    elif name == "ppmd_edge":  # PPMd entries that need no coded data
        build(path, [{"name": b"empty.txt", "method": 98, "data": b"\x05\x10"},  # order 6, 1 MiB
                     {"name": b"reserved.txt", "method": 98,  # restore method 2 is reserved
                      "data": b"\x05\x20" + b"\0" * 8, "plain": b"hello"},
                     {"name": b"plain.txt", "data": b"plain"}])
    elif name == "empty":
        build(path, [])
    elif name == "only_junk":
        build(path, [{"name": b"__MACOSX/", "data": b""}])
    else:
        raise SystemExit("unknown fixture " + name)


ALL = ["basic", "names", "payload", "py_stored", "py_deflate", "py_bzip2", "py_lzma", "zip64",
       "sfx", "split", "badcrc", "baddata", "badoffset", "bigclaim", "lying_size", "lying_deflate", "evil",
       "unknown_method", "ppmd_edge", "empty", "only_junk", "overlap_same", "overlap_inside", "overlap_cd"]

if __name__ == "__main__":
    for item in (ALL if sys.argv[1] == "all" else [sys.argv[1]]):
        fixture(item, sys.argv[2])
