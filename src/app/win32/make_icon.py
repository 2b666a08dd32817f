#!/usr/bin/env python3
"""Draws the window class icon of kespatch.exe: a blue rounded tile with a gold "K", as a
Windows .ico with two 32 x 32 images (16 and 256 colours). Run at build time:

    make_icon.py OUT.ico [--preview OUT.png]
"""
import argparse
import struct
import zlib

SIZE = 32
SAMPLES = 4  # per axis, for the coverage of the letter's edges


def tile_inside(x, y):
    """Whether pixel centre (x, y) lies in the rounded tile (corner radius 6)."""
    r = 6.0
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(px, py, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return (px - qx) ** 2 + (py - qy) ** 2 <= half_width * half_width


# The letter: a stem and two arms, in pixel coordinates.
STROKES = [
    ((10.5, 7.0), (10.5, 25.0), 2.4),
    ((12.0, 16.5), (22.5, 7.0), 2.2),
    ((14.5, 14.5), (23.0, 25.0), 2.4),
]


def letter_coverage(x, y):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            if any(near_segment(px, py, ax, ay, bx, by, w) for (ax, ay), (bx, by), w in STROKES):
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def background(shade):
    """Row colour of the tile, light blue at the top to deep navy at the bottom."""
    t = shade / 30.0
    top, bottom = (40, 110, 210), (10, 30, 90)
    return tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))


GOLD = (250, 200, 60)
LEVELS = 8  # blends of the background towards gold


def blend(base, level):
    t = level / (LEVELS - 1)
    return tuple(round(a + (b - a) * t) for a, b in zip(base, GOLD))


def draw():
    """Per pixel: None (transparent) or (shade 0..30, coverage 0..1)."""
    image = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            if not tile_inside(x + 0.5, y + 0.5):
                row.append(None)
            else:
                row.append((y * 31 // SIZE, letter_coverage(x, y)))
        image.append(row)
    return image


def palette_256():
    colours = [(0, 0, 0)]  # index 0: black, under the transparent pixels
    for shade in range(31):
        for level in range(LEVELS):
            colours.append(blend(background(shade), level))
    return colours + [(0, 0, 0)] * (256 - len(colours))


def index_256(pixel):
    if pixel is None:
        return 0
    shade, coverage = pixel
    return 1 + shade * LEVELS + round(coverage * (LEVELS - 1))


# The standard 16-colour palette.
PALETTE_16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
    (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def index_16(pixel, y):
    if pixel is None:
        return 0
    _, coverage = pixel
    if coverage >= 0.5:
        return 11  # yellow
    if coverage >= 0.2:
        return 3  # olive, a soft edge
    return 12 if y < 10 else 4  # blue over navy, a two-tone tile


def rgb_of(image, depth):
    out = []
    pal = palette_256()
    for y, row in enumerate(image):
        line = []
        for p in row:
            if p is None:
                line.append(None)
            elif depth == 8:
                line.append(pal[index_256(p)])
            else:
                line.append(PALETTE_16[index_16(p, y)])
        out.append(line)
    return out


def bmp_image(image, depth):
    """One icon image: BITMAPINFOHEADER, palette, colour bits and mask, rows bottom-up."""
    colours = PALETTE_16 if depth == 4 else palette_256()
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, depth, 0, 0, 0, 0, 0, 0)
    pal = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in colours)
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(SIZE)):
        row = image[y]
        idx = [index_16(p, y) if depth == 4 else index_256(p) for p in row]
        if depth == 4:
            xor += bytes((idx[i] << 4) | idx[i + 1] for i in range(0, SIZE, 2))
        else:
            xor += bytes(idx)
        bits = 0
        for x, p in enumerate(row):
            if p is None:
                bits |= 1 << (SIZE - 1 - x)
        mask += struct.pack(">I", bits)
    return header + pal + bytes(xor) + bytes(mask)


def ico(image):
    images = [(4, 16, bmp_image(image, 4)), (8, 0, bmp_image(image, 8))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for depth, count, data in images:
        out += struct.pack("<BBBBHHII", SIZE, SIZE, count, 0, 1, depth, len(data), offset + len(body))
        body += data
    return out + body


def png(pixels_rows, path):
    """A preview of both images side by side, 8 times enlarged, on grey."""
    scale = 8
    width = len(pixels_rows[0]) * scale
    raw = bytearray()
    for row in pixels_rows:
        line = bytearray()
        for p in row:
            line += bytes(p if p is not None else (160, 160, 160)) * scale
        for _ in range(scale):
            raw += b"\0" + line
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, len(pixels_rows) * scale, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description="Draws kespatch.exe's icon (.ico, 32 x 32, 16 and 256 colours).")
    parser.add_argument("output", help="the .ico file to write")
    parser.add_argument("--preview", help="also write a PNG preview of both images")
    args = parser.parse_args()
    image = draw()
    with open(args.output, "wb") as f:
        f.write(ico(image))
    if args.preview:
        a, b = rgb_of(image, 4), rgb_of(image, 8)
        png([ra + [None] * 4 + rb for ra, rb in zip(a, b)], args.preview)


if __name__ == "__main__":
    main()
