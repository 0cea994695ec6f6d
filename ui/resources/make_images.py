#!/usr/bin/env python3
"""Draws Quarvel's own pictures: the About page's 133x63 bitmap with a 256-colour palette,
and the application icon as a 64x64 PNG. Run it again after changing a drawing."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# A file cut into three parts that lie apart, in the colours of the window's accents.
PART_COLOURS = [(38, 99, 179), (57, 135, 214), (96, 170, 232)]


def about_pixels(width, height):
    palette = [(255, 255, 255), (200, 200, 200), (40, 40, 40)] + PART_COLOURS
    palette += [(0, 0, 0)] * (256 - len(palette))
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            index = 0
            for k in range(3):
                left = 10 + k * 40
                if left <= x < left + 32 and 12 <= y < 52:
                    index = 3 + k
                    # the folded corner of each part
                    if x - left > 22 and y - 12 < (x - left) - 22:
                        index = 1
            if 10 <= x < 123 and y in (57, 58) and (x // 4) % 2 == 0:
                index = 2  # the dashed line along which the file was cut
            row.append(index)
        rows.append(row)
    return palette, rows


def write_bmp8(path, width, height, palette, rows):
    stride = (width + 3) & ~3
    pixels = b"".join(bytes(rows[y]) + b"\0" * (stride - width) for y in range(height - 1, -1, -1))
    offset = 14 + 40 + 256 * 4
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    colours = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    with open(path, "wb") as f:
        f.write(header + info + colours + pixels)


def write_png(path, size, pixel):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(size)) for y in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def icon_pixel(x, y):
    for k in range(3):
        left = 4 + k * 20
        if left <= x < left + 16 and 8 + k * 4 <= y < 56 - (2 - k) * 4:
            return (*PART_COLOURS[k], 255)
    return (0, 0, 0, 0)


if __name__ == "__main__":
    palette, rows = about_pixels(133, 63)
    write_bmp8(os.path.join(HERE, "about.bmp"), 133, 63, palette, rows)
    write_png(os.path.join(HERE, "quarvel.png"), 64, icon_pixel)
