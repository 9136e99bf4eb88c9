#!/usr/bin/env python3
"""Builds the hostile-archive corpus the hostile tests run.

Usage: make_hostile.py OUT_DIR. Writes the archives and OUT_DIR/manifest.json,
one record per archive:

  file     the archive's file name in OUT_DIR
  expect   "fail" (a message), "ok" (success) or "any" (either, never a crash)
  message  text the failure message must contain (optional)
  files    {path: content} that must exist in the destination after the run
  absent   paths (relative to the destination) that must not exist
  kind     "names" (default), "bomb" (extracted under a watcher that cancels
           it) or "small" (cut at every offset by the tests)

Every archive is laid out here byte by byte or with Python's own modules, so
that names, links, sizes and offsets can be anything. The tests check, for
every record, that nothing appears beside the destination and that no link is
left in it. OUTSIDE is the absolute folder the absolute-path and link cases
aim at; the tests make sure it never appears.
"""
import bz2
import gzip
import io
import json
import os
import struct
import subprocess
import sys
import tarfile
import zlib

OUTSIDE = "/tmp/sorvik-hostile-outside"
ILLEGAL = "包内含非法路径(已拦截,防路径穿越): "
EMPTY = "包内条目路径为空"
DOS_DATE, DOS_TIME = 0x5A21, 0x0000

# ---------------------------------------------------------------- writers
# An entry: (name bytes or str, kind, data) with kind "file", "dir", "sym"
# (data = link target) or "hard" (data = target name).


def b(s):
    return s if isinstance(s, bytes) else s.encode("utf-8")


def zip_bytes(entries, overlap=0, lie=None):
    """Stored ZIP. Symbolic links carry Unix mode 0120777 in their external
    attributes (as Info-ZIP writes them). `overlap`: that many extra central
    records all pointing at the first local header. `lie`: (csize, usize)
    put in the central record of the last entry instead of the truth."""
    out = bytearray()
    central = bytearray()
    records = []
    for i, (name, kind, data) in enumerate(entries):
        name = b(name) + (b"/" if kind == "dir" and not b(name).endswith(b"/") else b"")
        data = b(data or b"")
        crc = zlib.crc32(data)
        off = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, DOS_TIME, DOS_DATE, crc,
                           len(data), len(data), len(name), 0) + name + data
        mode = {"dir": 0o040755, "sym": 0o120777}.get(kind, 0o100644)
        csize = usize = len(data)
        if lie is not None and i == len(entries) - 1:
            csize, usize = lie
        records.append((name, crc, csize, usize, off, mode))
    first = records[0]
    for k in range(overlap):
        records.append((b"overlap%d.bin" % k,) + first[1:])
    for name, crc, csize, usize, off, mode in records:
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, 0, DOS_TIME,
                               DOS_DATE, crc, csize, usize, len(name), 0, 0, 0, 0, mode << 16,
                               off) + name
    cd_off = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(central),
                       cd_off, 0)
    return bytes(out)


def tar_bytes(entries, fmt=tarfile.GNU_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, kind, data in entries:
            info = tarfile.TarInfo(b(name).decode("utf-8", "surrogateescape"))
            info.mtime = 1600000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind in ("sym", "hard"):
                info.type = tarfile.SYMTYPE if kind == "sym" else tarfile.LNKTYPE
                info.linkname = data
                t.addfile(info)
            else:
                data = b(data)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sz_num(v):
    for n in range(8):
        if v < (1 << (8 * n + 7 - n)):
            first = ((0xFF00 >> n) & 0xFF) | (v >> (8 * n))
            return bytes([first]) + (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
    return b"\xff" + v.to_bytes(8, "little")


def sevenz_bytes(entries):
    """7z with one Copy folder per file with data, a plain header, Unix
    modes in the attributes (so links are links)."""
    packed = bytearray()
    sizes = []
    empty = []
    for name, kind, data in entries:
        data = b(data or b"") if kind != "dir" else b""
        empty.append(len(data) == 0)
        if data:
            sizes.append(len(data))
            packed += data
    h = bytearray(b"\x01")
    if sizes:
        h += b"\x04\x06" + sz_num(0) + sz_num(len(sizes)) + b"\x09"
        for s in sizes:
            h += sz_num(s)
        h += b"\x00\x07\x0b" + sz_num(len(sizes)) + b"\x00"
        for _ in sizes:
            h += b"\x01\x01\x00"  # one simple coder, id size 1, Copy
        h += b"\x0c"
        for s in sizes:
            h += sz_num(s)
        h += b"\x00\x08\x0a\x01"
        for name, kind, data in entries:
            if kind != "dir" and data:
                h += struct.pack("<I", zlib.crc32(b(data)))
        h += b"\x00\x00"
    h += b"\x05" + sz_num(len(entries))

    def bits(flags):
        out = bytearray((len(flags) + 7) // 8)
        for i, f in enumerate(flags):
            if f:
                out[i // 8] |= 0x80 >> (i % 8)
        return bytes(out)

    if any(empty):
        v = bits(empty)
        h += b"\x0e" + sz_num(len(v)) + v
        efile = [kind != "dir" for (name, kind, data), e in zip(entries, empty) if e]
        v = bits(efile)
        h += b"\x0f" + sz_num(len(v)) + v
    names = b"\x00" + b"".join(b(n).decode("utf-8", "surrogateescape").encode(
        "utf-16-le", "surrogatepass") + b"\x00\x00" for n, _, _ in entries)
    h += b"\x11" + sz_num(len(names)) + names
    attrs = bytearray(b"\x01\x00")  # all defined, not external
    for name, kind, data in entries:
        mode = {"dir": 0o040755, "sym": 0o120777}.get(kind, 0o100644)
        attrs += struct.pack("<I", (0x10 if kind == "dir" else 0x20) | 0x8000 | (mode << 16))
    h += b"\x15" + sz_num(len(attrs)) + attrs
    h += b"\x00\x00"
    start = struct.pack("<QQI", len(packed), len(h), zlib.crc32(h))
    return (b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start +
            bytes(packed) + bytes(h))


def sevenz_zero_bomb(reps):
    """7z holding one LZMA2 entry of reps * 2 MiB zeros: a 2 MiB chunk that
    resets the dictionary, repeated."""
    import lzma
    raw = lzma.compress(bytes(2 << 20), format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "preset": 1, "dict_size": 1 << 20}])
    packed = raw[:-1] * reps + b"\x00"
    h = bytearray(b"\x01\x04\x06" + sz_num(0) + sz_num(1) + b"\x09" + sz_num(len(packed)) +
                  b"\x00")
    h += (b"\x07\x0b" + sz_num(1) + b"\x00" + b"\x01\x21\x21\x01\x12" + b"\x0c" +
          sz_num((2 << 20) * reps) + b"\x00")
    h += b"\x08\x00\x00"
    name = "zeros.bin".encode("utf-16-le") + b"\x00\x00"
    h += b"\x05" + sz_num(1) + b"\x11" + sz_num(len(name) + 1) + b"\x00" + name + b"\x00\x00"
    start = struct.pack("<QQI", len(packed), len(h), zlib.crc32(h))
    return (b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start +
            packed + bytes(h))


def rar4_bytes(entries):
    """Stored RAR 4 with Win32 attributes (names use "\\" as RAR writes)."""
    def block(body):
        return struct.pack("<H", zlib.crc32(body) & 0xFFFF) + body
    out = bytearray(b"Rar!\x1a\x07\x00")
    out += block(struct.pack("<BHH", 0x73, 0, 13) + bytes(6))
    for name, kind, data in entries:
        name = b(name)
        data = b(data or b"") if kind == "file" else b""
        d = kind == "dir"
        h = struct.pack("<BHHIIBIIBBHI", 0x74, 0x8000 | (0xE0 if d else 0), 32 + len(name),
                        len(data), len(data), 2, zlib.crc32(data), 0x5A210000, 20, 0x30,
                        len(name), 0x10 if d else 0x20) + name
        out += block(h) + data
    out += block(struct.pack("<BHH", 0x7B, 0x4000, 7))
    return bytes(out)


WRITERS = {"zip": zip_bytes, "tar": tar_bytes, "7z": sevenz_bytes, "rar": rar4_bytes,
           "tgz": lambda e: gzip.compress(tar_bytes(e), mtime=0)}

# ---------------------------------------------------------------- cases

EVIL = "evil-%s.txt"


def name_cases():
    """(case, formats, entries, expect, message, files, absent)."""
    ok = ("ok.txt", "file", "ok")
    o = OUTSIDE.lstrip("/")
    return [
        ("dotdot", "zip tar 7z rar tgz", [ok, ("../" + EVIL % "dotdot", "file", "x")],
         "fail", ILLEGAL, {"ok.txt": "ok"}, ["../" + EVIL % "dotdot"]),
        ("nested_dotdot", "zip tar 7z tgz", [("a/../../" + EVIL % "nested", "file", "x")],
         "fail", ILLEGAL, {}, ["../" + EVIL % "nested"]),
        ("backslash_dotdot", "zip tar 7z rar", [("..\\" + EVIL % "bs", "file", "x")],
         "fail", ILLEGAL, {}, ["../" + EVIL % "bs"]),
        ("backslash_nested", "zip tar 7z rar", [("a\\..\\..\\" + EVIL % "bsn", "file", "x")],
         "fail", ILLEGAL, {}, ["../" + EVIL % "bsn"]),
        ("trailing_dotdot", "zip tar 7z", [("a/..", "file", "x")], "fail", ILLEGAL, {}, []),
        ("absolute", "zip tar 7z", [(OUTSIDE + "/abs.txt", "file", "abs")], "ok", None,
         {o + "/abs.txt": "abs"}, []),
        ("drive", "zip tar 7z rar", [("C:\\" + EVIL % "drive", "file", "x")], "fail", ILLEGAL,
         {}, []),
        ("drive_relative", "zip tar 7z", [("c:" + EVIL % "drel", "file", "x")], "fail",
         ILLEGAL, {}, []),
        ("unc", "zip tar 7z", [("\\\\server\\share\\unc.txt", "file", "unc")], "ok", None,
         {"server/share/unc.txt": "unc"}, []),
        ("slash_after_backslash", "zip", [("\\/" + o + "/sb.txt", "file", "x")], "fail",
         ILLEGAL, {}, []),
        # tar and 7z names have "\" turned into "/" first: an absolute path.
        ("slash_after_backslash", "tar 7z", [("\\/" + o + "/sb.txt", "file", "x")], "ok",
         None, {o + "/sb.txt": "x"}, []),
        # A leading "." component is the destination itself.
        ("dot_first", "zip tar 7z", [("./" + EVIL % "dot", "file", "x")], "ok", None,
         {EVIL % "dot": "x"}, []),
        ("empty_name", "zip", [("/", "file", "x")], "fail", EMPTY, {}, []),
        # Look-alikes that NFC leaves alone (NFKC would make dots and slashes of them).
        ("lookalike_dots", "zip tar 7z",
         [("\u2025/look1.txt", "file", "1"), ("\uff0e\uff0e\uff0fl2.txt", "file", "2"),
          ("\u2024\u2024/look3.txt", "file", "3")], "ok", None,
         {"\u2025/look1.txt": "1", "\uff0e\uff0e\uff0fl2.txt": "2",
          "\u2024\u2024/look3.txt": "3"}, []),
        ("decomposed_dot", "zip tar 7z", [(".\u0307./dd.txt", "file", "d")], "ok", None, {}, []),
        # Bytes that are not UTF-8 go through the GBK decoder: the decoded
        # name must still be checked ("\xff" becomes U+FFFD, ".." stays).
        ("gbk_dotdot", "zip", [(b"\xff/../../" + (EVIL % "gbk").encode(), "file", "x")], "fail",
         ILLEGAL, {}, ["../" + EVIL % "gbk"]),
        ("overlong_dots", "zip", [(b"\xc0\xae\xc0\xae/ov.txt", "file", "x")], "ok", None, {},
         []),
        ("nul_in_name", "zip", [(b"nul.txt\x00/../../" + (EVIL % "nul").encode(), "file", "x")],
         "fail", None, {}, ["../" + EVIL % "nul"]),
        # (libarchive refuses a RAR 4 name repeated: "File header damaged".)
        # A name an earlier entry of the same archive wrote is kept beside it.
        ("same_name_twice", "zip tar 7z",
         [("dup.txt", "file", "first"), ("dup.txt", "file", "second")], "ok", None,
         {"dup.txt": "first", "dup (2).txt": "second"}, []),
        # A file and a folder of one name in one archive: both are kept, the
        # later one under "x (2)", and nothing is written through the file.
        ("file_then_folder", "zip tar 7z rar", [("x", "file", "file"), ("x/y", "file", "y")],
         "ok", None, {"x": "file", "x (2)/y": "y"}, []),
        ("folder_then_file", "zip tar rar", [("x/", "dir", None), ("x", "file", "file")],
         "ok", None, {"x (2)": "file"}, []),
        # Links leaving the destination are not made (and are named in the
        # result); what follows them is written inside.
        ("symlink_out_then_file", "zip tar 7z",
         [("l", "sym", OUTSIDE), ("l/through.txt", "file", "x")], "ok", None,
         {"l/through.txt": "x"}, []),
        ("symlink_up_then_file", "zip tar 7z",
         [("l", "sym", ".."), ("l/" + EVIL % "symup", "file", "x")], "ok", None,
         {"l/" + EVIL % "symup": "x"}, ["../" + EVIL % "symup"]),
        ("symlink_then_same_name", "zip tar 7z",
         [("l", "sym", "../outside/secret.txt"), ("l", "file", "overwritten")], "ok", None,
         {"l": "overwritten"}, []),
        ("symlink_abs_file", "zip tar 7z", [("passwd", "sym", "/etc/passwd")], "ok", None, {},
         []),
        ("hardlink_out", "tar", [("h1", "hard", "../outside/secret.txt"),
                                 ("h2", "hard", "/etc/passwd")], "fail", None, {}, []),
        ("hardlink_then_write", "tar",
         [("a.txt", "file", "orig"), ("h", "hard", "a.txt"), ("h", "file", "changed")], "ok",
         None, {"a.txt": "orig", "h": "orig", "h (2)": "changed"}, []),
    ]


def zero_deflate_segment(mib):
    """A non-final, byte-aligned raw Deflate segment for `mib` MiB of zeros
    that refers to no earlier data: such segments can be repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    seg = c.compress(bytes(1 << 20) * mib) + c.flush(zlib.Z_FULL_FLUSH)
    return seg


def crc_of_zeros(n):
    crc, block = 0, bytes(1 << 24)
    while n:
        k = min(n, len(block))
        crc = zlib.crc32(block[:k], crc)
        n -= k
    return crc


def bombs(out):
    """Small files that inflate to 4 GiB or more; the tests cancel them."""
    records = []
    seg = zero_deflate_segment(64)
    reps = 64  # 4 GiB
    body = seg * reps + b"\x03\x00"  # an empty final fixed block
    total = 64 * reps << 20
    crc = crc_of_zeros(total)
    # ZIP: one Deflate entry, sizes in a ZIP64 extra field.
    name = b"zeros.bin"
    z64 = struct.pack("<HHQQ", 1, 16, total, len(body))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, DOS_TIME, DOS_DATE, crc,
                        0xFFFFFFFF, 0xFFFFFFFF, len(name), len(z64)) + name + z64
    cd_off = len(local) + len(body)
    z64c = struct.pack("<HHQQQ", 1, 24, total, len(body), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, DOS_TIME, DOS_DATE,
                          crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(z64c), 0, 0, 0, 0,
                          0xFFFFFFFF) + name + z64c
    eocd64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(central), cd_off)
    loc = struct.pack("<IIQI", 0x07064B50, 0, cd_off + len(central), 1)
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), cd_off, 0)
    write(out, "bomb.zip", local + body + central + eocd64 + loc + eocd)
    records.append({"file": "bomb.zip", "kind": "bomb", "expect": "fail", "message": "已取消"})
    # gzip single stream and tar.gz with one 4 GiB member.
    gz = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + body +
          struct.pack("<II", crc, total & 0xFFFFFFFF))
    write(out, "zeros.bin.gz", gz)
    records.append({"file": "zeros.bin.gz", "kind": "bomb", "expect": "fail", "message": "已取消"})
    hdr = tarfile.TarInfo("zeros.bin")
    hdr.size = total
    hdr.mtime = 1600000000
    head = hdr.tobuf(format=tarfile.GNU_FORMAT)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    head_seg = c.compress(head) + c.flush(zlib.Z_FULL_FLUSH)
    tgz = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + head_seg + body +
           struct.pack("<II", 0, 0))
    write(out, "bomb.tar.gz", tgz)
    records.append({"file": "bomb.tar.gz", "kind": "bomb", "expect": "fail", "message": "已取消"})
    write(out, "bomb.7z", sevenz_zero_bomb(2048))
    records.append({"file": "bomb.7z", "kind": "bomb", "expect": "fail", "message": "已取消"})
    # bzip2 and xz streams of 64 MiB zeros, concatenated 64 times.
    zeros = bytes(64 << 20)
    for tool, ext in (("bzip2", "bz2"), ("xz", "xz")):
        try:
            one = subprocess.run([tool, "-c", "-1" if tool == "xz" else "-9"], input=zeros,
                                 stdout=subprocess.PIPE, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            continue
        write(out, "zeros." + ext, one * 64)
        records.append({"file": "zeros." + ext, "kind": "bomb", "expect": "fail",
                        "message": "已取消"})
    return records


def small_archives(out):
    """Small complete archives of every format, for the truncation tests."""
    entries = [("d/", "dir", None), ("d/a.txt", "file", "alpha " * 20),
               ("b.txt", "file", "beta\n" * 10)]
    records = []
    raw_tar = tar_bytes(entries, tarfile.USTAR_FORMAT)
    raw_tar = raw_tar.rstrip(b"\0")
    raw_tar += bytes(-len(raw_tar) % 512 + 1024)  # no record padding: fewer cuts
    blobs = {
        "small.zip": zip_bytes(entries),
        "small.tar": raw_tar,
        "small.7z": sevenz_bytes(entries),
        "small.rar": rar4_bytes([("d", "dir", None), ("d\\a.txt", "file", "alpha " * 20),
                                 ("b.txt", "file", "beta\n" * 10)]),
        "small.tar.gz": gzip.compress(raw_tar, mtime=0),
        "small.tar.bz2": bz2.compress(raw_tar),
        "small.txt.gz": gzip.compress(b"single stream " * 30, mtime=0),
    }
    try:
        import lzma
        blobs["small.tar.xz"] = lzma.compress(raw_tar, format=lzma.FORMAT_XZ)
    except ImportError:
        pass
    for name, data in blobs.items():
        write(out, name, data)
        records.append({"file": name, "kind": "small", "expect": "ok"})
    return records


def special_cases(out):
    records = []
    # Overlapping ZIP entries: 200 central records share one local entry.
    write(out, "overlap.zip", zip_bytes([("kernel.bin", "file", "k" * 4096)], overlap=200))
    records.append({"file": "overlap.zip", "expect": "any"})
    # Sizes the entries do not have.
    write(out, "lie_big.zip", zip_bytes([("a.txt", "file", "short")],
                                        lie=(5, 0xFFFFFFF0)))
    records.append({"file": "lie_big.zip", "expect": "any"})
    write(out, "lie_csize.zip", zip_bytes([("a.txt", "file", "short")], lie=(1 << 30, 5)))
    records.append({"file": "lie_csize.zip", "expect": "fail"})
    tar = bytearray(tar_bytes([("t.txt", "file", "x" * 600)], tarfile.USTAR_FORMAT))
    write(out, "lie_size.tar", bytes(tar[:1024]))  # header says 600 bytes, 512 follow
    records.append({"file": "lie_size.tar", "expect": "fail"})
    # A local header whose name differs from the central one.
    z = bytearray(zip_bytes([("ok-name.txt", "file", "x")]))
    z[30:30 + len("ok-name.txt")] = b"../evil.txt"
    write(out, "local_name.zip", bytes(z))
    records.append({"file": "local_name.zip", "expect": "ok", "files": {"ok-name.txt": "x"},
                    "absent": ["../evil.txt"]})
    # Recursive: an archive inside an archive is a file, never opened.
    inner = zip_bytes([("inner.txt", "file", "in")])
    for fmt in ("zip", "tar", "7z"):
        name = "nested." + fmt
        write(out, name, WRITERS[fmt]([("inner.zip", "file", inner)]))
        records.append({"file": name, "expect": "ok",
                        "files": {"inner.zip": inner.decode("latin-1")}, "latin1": True})
    # Quine-like: an archive holding an entry with its own name, extracted
    # into its own folder: the archive must survive.
    for fmt in ("zip", "tar", "7z", "rar"):
        name = "self." + fmt
        write(out, name, WRITERS[fmt]([("a.txt", "file", "a"), (name, "file", "replaced")]))
        records.append({"file": name, "kind": "self", "expect": "any"})
    return records


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    records = []
    for case, formats, entries, expect, message, files, absent in name_cases():
        for fmt in formats.split():
            name = "%s.%s" % (case, fmt)
            assert not os.path.exists(os.path.join(out, name)), name
            write(out, name, WRITERS[fmt](entries))
            rec = {"file": name, "expect": expect, "files": files, "absent": absent}
            if message:
                rec["message"] = message
            records.append(rec)
    records += special_cases(out)
    records += small_archives(out)
    records += bombs(out)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump({"outside": OUTSIDE, "cases": records}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
