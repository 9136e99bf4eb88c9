#!/usr/bin/env python3
"""Writes the screen of an Xvfb started with -fbdir (its Xvfb_screenN file, an
XWD image) as a PNG, so the tests can save what the window looked like."""
import struct
import sys
import zlib


def xwd_to_png(src, dst):
    """Converts the image; answers how many colours it has (a blank screen
    has one or two)."""
    with open(src, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size = fields[0]
    width, height = fields[4], fields[5]
    byte_order = fields[7]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if bits_per_pixel != 32:
        raise SystemExit("only 32-bit screens are supported, not %d" % bits_per_pixel)
    offset = header_size + ncolors * 12
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not (mask >> s) & 1:
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    colours = set()
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
        pixels = struct.unpack(order + "%dI" % width, line)
        if len(colours) < 256:
            colours.update(pixels[::7])
        row = bytearray(b"\x00")
        for p in pixels:
            row += bytes(((p >> rs) & 255, (p >> gs) & 255, (p >> bs) & 255))
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 6)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", raw) + chunk(b"IEND", b""))
    with open(dst, "wb") as f:
        f.write(png)
    return len(colours)


if __name__ == "__main__":
    xwd_to_png(sys.argv[1], sys.argv[2])
