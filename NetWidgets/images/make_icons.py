#!/usr/bin/env python3
"""Draws the task-list button icons (32 x 32 PNG, normal and disabled) from simple shapes.

Run from this folder; writes move_up, move_down, pause, play and bin, each with a
"_disabled" twin in grey. Standard library only.
"""
import struct
import zlib

SIZE = 32
SUB = 4  # supersampling per axis, for smooth edges


def poly_inside(pts, x, y):
    inside = False
    n = len(pts)
    for i in range(n):
        x1, y1 = pts[i]
        x2, y2 = pts[(i + 1) % n]
        if (y1 > y) != (y2 > y):
            xc = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
            if x < xc:
                inside = not inside
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def poly(pts):
    return lambda x, y: poly_inside(pts, x, y)


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


SHAPES = {
    "move_up": (union(poly([(16, 3), (29, 17), (21, 17), (21, 29), (11, 29), (11, 17), (3, 17)])), (40, 110, 200)),
    "move_down": (union(poly([(16, 29), (29, 15), (21, 15), (21, 3), (11, 3), (11, 15), (3, 15)])), (40, 110, 200)),
    "pause": (union(rect(7, 5, 13, 27), rect(19, 5, 25, 27)), (225, 150, 30)),
    "play": (poly([(8, 4), (27, 16), (8, 28)]), (40, 160, 60)),
    "bin": (union(rect(6, 6, 26, 9), rect(13, 3, 19, 6), poly([(8, 10), (24, 10), (22, 29), (10, 29)])), (200, 50, 50)),
}


def render(shape, colour):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            hits = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    if shape(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB):
                        hits += 1
            alpha = round(255 * hits / (SUB * SUB))
            row += bytes([colour[0], colour[1], colour[2], alpha])
        rows.append(bytes(row))
    return b"".join(rows)


def write_png(path, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


for name, (shape, colour) in SHAPES.items():
    write_png(name + ".png", render(shape, colour))
    write_png(name + "_disabled.png", render(shape, (170, 170, 170)))
