#!/usr/bin/env python3
"""Draws the application icon and writes every size the desktop program and its package use.

The icon is a white play symbol with two broadcast waves on a rounded square that runs from
orange (top left) to magenta (bottom right). Every shape is drawn from its signed distance, so
each pixel is computed once and its edge coverage comes out anti-aliased at any size. Only the
standard library is used; the output is the same byte for byte on every run.

    python3 scripts/draw-icons.py      # writes desktop/icons/* and web/public/favicon.png
"""
import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORANGE = (255, 138, 0)
MAGENTA = (224, 0, 160)


def rounded_square(x, y, half, radius):
    qx, qy = abs(x) - half + radius, abs(y) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def triangle(px, py, pts):
    d = min(segment(px, py, *pts[i], *pts[(i + 1) % 3]) for i in range(3))
    sides = []
    for i in range(3):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % 3]
        sides.append((bx - ax) * (py - ay) - (by - ay) * (px - ax))
    inside = all(s >= 0 for s in sides) or all(s <= 0 for s in sides)
    return -d if inside else d


def arc(px, py, cx, cy, radius, width, spread):
    """A ring segment around (cx, cy) opening to the right, `spread` radians to each side."""
    dx, dy = px - cx, py - cy
    angle = math.atan2(dy, dx)
    if abs(angle) <= spread:
        return abs(math.hypot(dx, dy) - radius) - width / 2
    ex = cx + radius * math.cos(spread)
    ey = cy + radius * math.sin(spread) * (1 if dy > 0 else -1)
    return math.hypot(px - ex, py - ey) - width / 2


def coverage(d, px_size):
    return max(0.0, min(1.0, 0.5 - d / px_size))


def draw(size):
    rows = []
    step = 2.0 / size  # the icon spans -1..1 on both axes
    play = [(-0.42, -0.36), (-0.42, 0.36), (0.14, 0.0)]
    for j in range(size):
        row = bytearray([0])  # PNG filter type: none
        y = -1 + (j + 0.5) * step
        for i in range(size):
            x = -1 + (i + 0.5) * step
            base = coverage(rounded_square(x, y, 0.92, 0.26), step)
            if base <= 0:
                row += b"\0\0\0\0"
                continue
            t = max(0.0, min(1.0, (x + y + 2) / 4))
            r, g, b = (ORANGE[k] + (MAGENTA[k] - ORANGE[k]) * t for k in range(3))
            mark = coverage(triangle(x, y, play), step)
            for radius in (0.38, 0.6):
                mark = max(mark, coverage(arc(x, y, 0.02, 0.0, radius, 0.1, 0.72), step))
            r, g, b = (c + (255 - c) * mark for c in (r, g, b))
            row += bytes((round(r), round(g), round(b), round(255 * base)))
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icns(images):
    # PNG entries by type: ic11 16@2x, ic12 32@2x, ic07 128, ic13 128@2x, ic08 256, ic14 256@2x,
    # ic09 512, ic10 512@2x.
    kinds = [(b"ic11", 32), (b"ic12", 64), (b"ic07", 128), (b"ic13", 256), (b"ic08", 256),
             (b"ic14", 512), (b"ic09", 512), (b"ic10", 1024)]
    body = b"".join(k + struct.pack(">I", 8 + len(images[s])) + images[s] for k, s in kinds)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(images, sizes):
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries, data = b"", b""
    for s in sizes:
        img = images[s]
        dim = 0 if s >= 256 else s
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(img), offset + len(data))
        data += img
    return header + entries + data


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{rel}: {len(data)} bytes")


def main():
    images = {s: draw(s) for s in (16, 32, 48, 64, 128, 256, 512, 1024)}
    write("desktop/icons/32x32.png", images[32])
    write("desktop/icons/128x128.png", images[128])
    write("desktop/icons/128x128@2x.png", images[256])
    write("desktop/icons/icon.icns", icns(images))
    write("desktop/icons/icon.ico", ico(images, [16, 32, 48, 256]))
    write("web/public/favicon.png", images[64])


if __name__ == "__main__":
    main()
