#!/usr/bin/env python3
"""Draws the node agent's tray and status icons (PNG) from simple shapes.

Run from this folder; writes AgentDISABLED_16, AgentON_16, AgentWORKING_16, AgentPROBLEM_16,
AgentON_128, connectedIcon and disconnectedIcon. Standard library only.
"""
import struct
import zlib

SUB = 4  # supersampling per axis, for smooth edges


def png(path, size, pixel):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SUB):
                for sx in range(SUB):
                    c = pixel((x + (sx + 0.5) / SUB) / size, (y + (sy + 0.5) / SUB) / size)
                    if c:
                        for i in range(3):
                            acc[i] += c[i]
                        acc[3] += 255
            n = SUB * SUB
            covered = acc[3] // 255
            if covered:
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered, acc[3] // n])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def node(body, mark=None):
    """A render node: a rounded screen with a coloured lamp; mark draws on top."""
    def pixel(x, y):
        if mark:
            m = mark(x, y)
            if m:
                return m
        dx, dy = x - 0.5, y - 0.5
        if dx * dx + dy * dy <= 0.2 * 0.2:
            return body
        if 0.08 <= x <= 0.92 and 0.12 <= y <= 0.88:
            edge = x < 0.16 or x > 0.84 or y < 0.2 or y > 0.8
            return (60, 60, 70) if edge else (230, 230, 235)
        return None
    return pixel


def bar(x0, y0, x1, y1, colour):
    return lambda x, y: colour if x0 <= x <= x1 and y0 <= y <= y1 else None


def plug(connected):
    def pixel(x, y):
        colour = (20, 140, 40) if connected else (170, 30, 30)
        if 0.1 <= y <= 0.9 and 0.1 <= x <= 0.9:
            dx, dy = x - 0.5, y - 0.5
            ring = 0.3 * 0.3 <= dx * dx + dy * dy <= 0.4 * 0.4
            if ring:
                return colour
            if connected and 0.44 <= x <= 0.56 and 0.2 <= y <= 0.8:
                return colour
            if not connected and abs(dx - dy) < 0.06 and abs(dx) < 0.3:
                return colour
        return None
    return pixel


png("AgentDISABLED_16.png", 16, node((150, 150, 150)))
png("AgentON_16.png", 16, node((30, 170, 50)))
png("AgentWORKING_16.png", 16, node((240, 170, 20), bar(0.3, 0.74, 0.7, 0.84, (240, 170, 20))))
png("AgentPROBLEM_16.png", 16, node((200, 30, 30)))
png("AgentON_128.png", 128, node((30, 170, 50)))
png("connectedIcon.png", 16, plug(True))
png("disconnectedIcon.png", 16, plug(False))
