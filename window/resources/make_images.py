#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws Quarvel's own pictures: the About page's 133x63 bitmap with a 256-colour palette,
and the application icon and the first part's file type icon, each as a scalable SVG and as
PNGs in the sizes of the desktop's icon theme (hicolor), all from the drawings below. Run it
again after changing a drawing."""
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


# The icon on a 64-unit grid: three parts of a file, lying apart, each (left, top, width,
# height, colour).
ICON_PARTS = [(4 + k * 20, 8 + k * 4, 16, 48 - 4 * k - (2 - k) * 4, PART_COLOURS[k]) for k in range(3)]
# The first part of a run: the same three parts, only the first in colour.
FIRST_PART_PARTS = [(left, top, width, height, colour if k == 0 else (200, 200, 200))
                    for k, (left, top, width, height, colour) in enumerate(ICON_PARTS)]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
APP_ID = "io.github.quarvel.Quarvel"
FIRST_PART_TYPE = "application-x-quarvel-first-part"


def icon_pixel_at(size, parts=ICON_PARTS):
    scale = 64 / size

    def pixel(x, y):
        # The centre of the pixel on the grid decides, so every size keeps the same shapes.
        gx, gy = (x + 0.5) * scale, (y + 0.5) * scale
        for left, top, width, height, colour in parts:
            if left <= gx < left + width and top <= gy < top + height:
                return (*colour, 255)
        return (0, 0, 0, 0)

    return pixel


def write_svg(path, parts=ICON_PARTS):
    rects = "".join(
        f'  <rect x="{left}" y="{top}" width="{width}" height="{height}" fill="#{r:02x}{g:02x}{b:02x}"/>\n'
        for left, top, width, height, (r, g, b) in parts)
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<!-- SPDX-License-Identifier: MIT -->\n'
                '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">\n'
                f"{rects}</svg>\n")


if __name__ == "__main__":
    palette, rows = about_pixels(133, 63)
    write_bmp8(os.path.join(HERE, "about.bmp"), 133, 63, palette, rows)
    icons = os.path.join(HERE, "icons")
    for size in ICON_SIZES:
        folder = os.path.join(icons, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        write_png(os.path.join(folder, APP_ID + ".png"), size, icon_pixel_at(size))
    os.makedirs(os.path.join(icons, "scalable", "apps"), exist_ok=True)
    write_svg(os.path.join(icons, "scalable", "apps", APP_ID + ".svg"))
    for size in ICON_SIZES:
        folder = os.path.join(icons, f"{size}x{size}", "mimetypes")
        os.makedirs(folder, exist_ok=True)
        write_png(os.path.join(folder, FIRST_PART_TYPE + ".png"), size,
                  icon_pixel_at(size, FIRST_PART_PARTS))
    os.makedirs(os.path.join(icons, "scalable", "mimetypes"), exist_ok=True)
    write_svg(os.path.join(icons, "scalable", "mimetypes", FIRST_PART_TYPE + ".svg"),
              FIRST_PART_PARTS)
