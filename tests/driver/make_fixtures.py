"""Archives for the extraction driver's tests, made with Python's zipfile and
tarfile, GNU tar and 7-Zip. Usage: make_fixtures.py OUT_DIR"""
import gzip
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
T = 1600000000  # 2020-09-13 12:26:40 UTC

# The tree every reader is run through: nested and empty folders, a link,
# macOS metadata, and a file outside the single top folder.
tree = os.path.join(out, "tree")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.path.join(tree, "top/sub"))
os.makedirs(os.path.join(tree, "top/empty"))
os.makedirs(os.path.join(tree, "__MACOSX/top"))
with open(os.path.join(tree, "top/a.txt"), "w") as f:
    f.write("alpha\n")
with open(os.path.join(tree, "top/sub/b.txt"), "w") as f:
    f.write("beta\n" * 1000)
with open(os.path.join(tree, "top/.DS_Store"), "w") as f:
    f.write("junk")
with open(os.path.join(tree, "__MACOSX/top/._a.txt"), "w") as f:
    f.write("junk")
os.symlink("a.txt", os.path.join(tree, "top/link"))
for root, dirs, files in os.walk(tree):
    for n in dirs + files:
        os.utime(os.path.join(root, n), (T, T), follow_symlinks=False)
os.chmod(os.path.join(tree, "top/a.txt"), 0o755)
members = ["top", "top/a.txt", "top/sub", "top/sub/b.txt", "top/empty", "top/link",
           "top/.DS_Store", "__MACOSX", "__MACOSX/top", "__MACOSX/top/._a.txt"]


def zip_tree(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for m in members:
            full = os.path.join(tree, m)
            st = os.lstat(full)
            info = zipfile.ZipInfo(m + ("/" if stat.S_ISDIR(st.st_mode) else ""),
                                   (2020, 9, 13, 12, 26, 40))
            info.create_system = 3
            info.external_attr = st.st_mode << 16
            if stat.S_ISDIR(st.st_mode):
                info.external_attr |= 0x10
                z.writestr(info, b"")
            elif stat.S_ISLNK(st.st_mode):
                z.writestr(info, os.readlink(full))
            else:
                with open(full, "rb") as f:
                    z.writestr(info, f.read(), zipfile.ZIP_DEFLATED)


zip_tree(os.path.join(out, "tree.zip"))
for ext, mode in (("tar", "w"), ("tar.gz", "w:gz"), ("tar.xz", "w:xz")):
    with tarfile.open(os.path.join(out, "tree." + ext), mode, format=tarfile.PAX_FORMAT) as t:
        for m in members:
            t.add(os.path.join(tree, m), arcname=m, recursive=False)
subprocess.run(["7zz", "a", "-snl", "-bd", "-y", os.path.join(out, "tree.7z")] + members,
               cwd=tree, check=True, stdout=subprocess.DEVNULL)

# Names the rules refuse, between good entries.
with zipfile.ZipFile(os.path.join(out, "badname.zip"), "w") as z:
    z.writestr("good.txt", "good")
    z.writestr("../evil.txt", "evil")
    z.writestr("later.txt", "later")
with tarfile.open(os.path.join(out, "badname.tar"), "w") as t:
    for name, data in (("good.txt", b"good"), ("../evil.txt", b"evil"), ("later.txt", b"later")):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        import io
        t.addfile(info, io.BytesIO(data))

# A damaged entry between two good ones (its CRC does not match).
with zipfile.ZipFile(os.path.join(out, "damaged.zip"), "w") as z:
    z.writestr("first.txt", "first")
    z.writestr("bad.txt", "this entry is damaged")
    z.writestr("last.txt", "last")
data = bytearray(open(os.path.join(out, "damaged.zip"), "rb").read())
at = data.find(b"this entry is damaged")
data[at] ^= 1
open(os.path.join(out, "damaged.zip"), "wb").write(bytes(data))

# An entry whose headers claim more bytes than its data holds (the CRC
# matches what is there): it must not come out padded with zeros.
with zipfile.ZipFile(os.path.join(out, "short.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("first.txt", "first")
    z.writestr("short.txt", "hello")
data = bytearray(open(os.path.join(out, "short.zip"), "rb").read())
for sig, at_size in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
    pos = -1
    while True:
        pos = data.find(sig, pos + 1)
        if pos < 0:
            break
        name_at = pos + (30 if sig == b"PK\x03\x04" else 46)
        if data[name_at:name_at + 9] == b"short.txt":
            data[pos + at_size:pos + at_size + 4] = (10).to_bytes(4, "little")
open(os.path.join(out, "short.zip"), "wb").write(bytes(data))

# Names equal only after NFC, and a name stored twice.
with zipfile.ZipFile(os.path.join(out, "twins.zip"), "w") as z:
    z.writestr("caf\u00e9.txt", "composed")
    z.writestr("cafe\u0301.txt", "decomposed")
with tarfile.open(os.path.join(out, "twice.tar"), "w") as t:
    import io
    for data in (b"first", b"second"):
        info = tarfile.TarInfo("same.txt")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))

# One file and one folder, for the conflict cases.
with zipfile.ZipFile(os.path.join(out, "conflict.zip"), "w") as z:
    z.writestr("docs/x.txt", "new x")
    z.writestr("top.txt", "new top")

# GNU tar: "./" names, a v7 tar in gzip, a sparse member, a hard link.
src = os.path.join(out, "gnu")
shutil.rmtree(src, ignore_errors=True)
os.makedirs(os.path.join(src, "d"))
with open(os.path.join(src, "d/f.txt"), "w") as f:
    f.write("file\n")
with open(os.path.join(src, "sparse.bin"), "wb") as f:
    f.write(b"head")
    f.seek(8 << 20)
    f.write(b"tail")
os.link(os.path.join(src, "d/f.txt"), os.path.join(src, "hard.txt"))
os.symlink("d/f.txt", os.path.join(src, "soft"))
os.utime(os.path.join(src, "d/f.txt"), (T, T))
env = dict(os.environ, GZIP="-n")
subprocess.run(["tar", "-C", src, "-czf", os.path.join(out, "dot.tar.gz"), "."], check=True)
subprocess.run(["tar", "-C", src, "--format=v7", "-cf", os.path.join(out, "v7.tar"), "d"],
               check=True)
with open(os.path.join(out, "v7.tar"), "rb") as f, gzip.open(os.path.join(out, "v7.tar.gz"), "wb") as g:
    g.write(f.read())
os.remove(os.path.join(out, "v7.tar"))
subprocess.run(["tar", "-C", src, "--sparse", "--format=gnu", "-cf",
                os.path.join(out, "sparse.tar"), "sparse.bin"], check=True)
subprocess.run(["tar", "-C", src, "--sparse", "--format=pax", "-cf",
                os.path.join(out, "sparse_pax.tar"), "sparse.bin"], check=True)
subprocess.run(["tar", "-C", src, "-cf", os.path.join(out, "links.tar"), "d", "hard.txt", "soft"],
               check=True)
# A link leaving the destination, and a path through a link of the archive.
with tarfile.open(os.path.join(out, "escape.tar"), "w") as t:
    import io
    for name, target in (("out", "../outside"), ("abs", "/etc"), ("in", "d")):
        info = tarfile.TarInfo(name)
        info.type = tarfile.SYMTYPE
        info.linkname = target
        t.addfile(info)
    info = tarfile.TarInfo("in/through.txt")
    info.size = 3
    t.addfile(info, io.BytesIO(b"bad"))
    info = tarfile.TarInfo("ok.txt")
    info.size = 2
    t.addfile(info, io.BytesIO(b"ok"))
with open(os.path.join(out, "single.txt"), "w") as f:
    f.write("single stream\n" * 100)
subprocess.run(["gzip", "-kf", os.path.join(out, "single.txt")], check=True)

# Many small files in folder "d", in many subfolders, for the race where "d"
# is swapped for a link while the extraction runs.
with tarfile.open(os.path.join(out, "race.tar"), "w") as t:
    import io
    for k in range(300):
        for name in ("d/f%03d.txt" % k, "d/k%03d/a.txt" % k, "d/k%03d/b.txt" % k):
            info = tarfile.TarInfo(name)
            info.size = 2
            t.addfile(info, io.BytesIO(b"ok"))


def tar_of(path, members, fmt=tarfile.GNU_FORMAT, encoding="utf-8"):
    """members: (name, kind, data) with kind "file", "dir", "sym" (data =
    target) or "hard" (data = target name)."""
    import io
    with tarfile.open(path, "w", format=fmt, encoding=encoding,
                      errors="surrogateescape") as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind in ("sym", "hard"):
                info.type = tarfile.SYMTYPE if kind == "sym" else tarfile.LNKTYPE
                info.linkname = data
                t.addfile(info)
            else:
                data = data if isinstance(data, bytes) else data.encode()
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))


# Links that each stay inside but lead out together, and chains that do not.
tar_of(os.path.join(out, "chain.tar"), [
    ("d", "dir", None),
    ("d/up", "sym", ".."),                                # the destination itself
    ("esc", "sym", "d/up/.."),                            # its parent: out
    ("pw", "sym", "d/up/d/up/../../../etc/passwd"),       # out
    ("fine", "sym", "d/up/d"),                            # d: inside
    ("loose", "sym", "m/.."),                             # "m" may become a link later
    ("m", "sym", "."),
    ("again", "hard", "d/up"),                            # ".." once more, one level up
    ("d/deep", "hard", "d/up"),                           # the same link, same folder
])

# Names that become equal in this extraction: NFC and NFD forms, and two
# undecodable names (both become U+FFFD), beside a name stored twice.
twin_members = [("caf\u00e9.txt", "file", "composed"), ("cafe\u0301.txt", "file", "decomposed"),
                ("x\udce9.txt", "file", "latin1"), ("x\udce8.txt", "file", "other"),
                ("same.txt", "file", "first"), ("same.txt", "file", "second")]
tar_of(os.path.join(out, "twins.tar"), twin_members)
tar_of(os.path.join(out, "twins_pax.tar"), twin_members[:2] + twin_members[4:],
       fmt=tarfile.PAX_FORMAT)

# Folders nested past the depth bound, one entry a level, a file at the
# bottom; and a ZIP with one file 20,000 folders deep.
deep = []
for level in range(1, 1101):
    deep.append(("d/" * level, "dir", None))
deep.append(("d/" * 1100 + "bottom.txt", "file", "bottom"))
deep.append(("d/" * 1000 + "mid.txt", "file", "mid"))
tar_of(os.path.join(out, "deep.tar"), deep)
with zipfile.ZipFile(os.path.join(out, "deeper.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a/" * 20000 + "x.txt", "x")
    z.writestr("ok.txt", "ok")
