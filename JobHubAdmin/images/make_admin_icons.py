#!/usr/bin/env python3
"""Draws the console's About-box logo, ServerON_128.png: a server tower with three drive
bays and a green power lamp. Run from this folder. Standard library only."""
import struct
import zlib

SUB = 4  # supersampling per axis, for smooth edges
SIZE = 128


def png(path, size, pixel):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = pixel((x + (sx + 0.5) / SUB) / size, (y + (sy + 0.5) / SUB) / size)
                    if c:
                        for i in range(3):
                            acc[i] += c[i]
                        covered += 1
            if covered:
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered,
                              255 * covered // (SUB * SUB)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


def server(x, y):
    dx, dy = x - 0.5, y - 0.82
    if dx * dx + dy * dy <= 0.045 * 0.045:
        return (30, 170, 50)
    if not (0.25 <= x <= 0.75 and 0.06 <= y <= 0.94):
        return None
    if x < 0.29 or x > 0.71 or y < 0.1 or y > 0.9:
        return (50, 55, 65)
    for top in (0.18, 0.36, 0.54):
        if 0.33 <= x <= 0.67 and top <= y <= top + 0.12:
            return (90, 95, 110) if y < top + 0.02 or y > top + 0.1 else (200, 205, 215)
    return (150, 155, 170)


png("ServerON_128.png", SIZE, server)
