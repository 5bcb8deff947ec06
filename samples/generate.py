#!/usr/bin/env python3
"""Writes the sample animation: session archive, reset snapshot, twelve frame documents and
three small textures. The output is committed; run this again only to change the samples.
Deterministic: the same script always writes the same bytes."""
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "animation")
FRAMES = 12
# Windmill turn per frame; the blades repeat every 90 degrees, so the step stays well below 45.
BLADE_STEP_DEGREES = 7.5
WIDTH, HEIGHT = 640, 360


def png(path, width, height, pixel):
    """A plain 8-bit RGB PNG; pixel(x, y) gives (r, g, b)."""
    raw = b"".join(
        b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def textures():
    folder = os.path.join(ROOT, "textures")
    os.makedirs(folder, exist_ok=True)
    # Wood: warm stripes with a slow wave.
    png(os.path.join(folder, "wood.png"), 32, 32, lambda x, y: (
        150 + int(40 * math.sin((x + 3 * math.sin(y / 5.0)) / 2.0)),
        100 + int(25 * math.sin((x + 3 * math.sin(y / 5.0)) / 2.0)), 50))
    # Brick: courses of 8 rows, bricks of 16 columns offset every other course, grey mortar.
    def brick(x, y):
        course = y // 8
        mortar = y % 8 == 7 or (x + (8 if course % 2 else 0)) % 16 == 15
        return (200, 200, 190) if mortar else (170 - 10 * (course % 2), 60, 40)
    png(os.path.join(folder, "brick.png"), 32, 32, brick)
    # Checker: a blue and white board for the crate's label.
    png(os.path.join(folder, "checker.png"), 16, 16,
        lambda x, y: (240, 240, 240) if (x // 4 + y // 4) % 2 else (30, 60, 160))


SESSION = """<tesarchive name="sample animation">
  <materials>
    <material name="grass" color="#3c8c3c"/>
    <material name="wall" texture="brick.png"/>
    <material name="crate" texture="wood.png" color="#ffffff"/>
    <material name="sun" color="#ffd24a"/>
  </materials>
  <textures>
    <texture name="wood.png"/>
    <texture name="brick.png"/>
    <texture name="checker.png"/>
  </textures>
</tesarchive>
"""

RESET = """<snapshotdoc><snapshots><snapshot name="reset">
  <scene width="640" height="360">
    <background color="#87b5e0"/>
    <rect x="0" y="280" w="640" h="80" material="grass"/>
    <rect x="40" y="180" w="160" h="100" material="wall"/>
  </scene>
</snapshot></snapshots></snapshotdoc>
"""


def frame(n):
    t = n / float(FRAMES)
    sun_x = 60 + 520 * t
    sun_y = 120 - 60 * math.sin(math.pi * t)
    hub_x, hub_y, blade = 470.0, 170.0, 70.0
    blades = []
    # The four blades look alike every 90 degrees: a turn of BLADE_STEP_DEGREES a frame (far
    # below half of that) reads as one steady turn, and the one red blade can be followed.
    turn = math.radians(BLADE_STEP_DEGREES * n)
    for k in range(4):
        a = turn + 2 * math.pi * k / 4.0
        tip = (hub_x + blade * math.cos(a), hub_y + blade * math.sin(a))
        side = (hub_x + 18 * math.cos(a + 0.5), hub_y + 18 * math.sin(a + 0.5))
        color = "#c83c32" if k == 0 else "#f0f0f0"
        blades.append('    <polygon points="%.1f,%.1f %.1f,%.1f %.1f,%.1f" color="%s"/>'
                      % (hub_x, hub_y, side[0], side[1], tip[0], tip[1], color))
    crate_x = 220 + 12 * n
    return """<snapshotdoc><snapshots><snapshot name="frame%04d">
  <rendertargets>
    <rendertarget format="png" width="640" height="360" aspect="1.7777778"/>
  </rendertargets>
  <scene width="640" height="360">
    <disc cx="%.1f" cy="%.1f" r="34" material="sun"/>
    <rect x="462" y="170" w="16" h="110" color="#6b4f3a"/>
%s
    <disc cx="%.1f" cy="%.1f" r="8" color="#404040"/>
    <quad x="%d" y="232" w="48" h="48" material="crate"/>
    <quad x="%d" y="244" w="24" h="24" texture="checker.png" color="#ffffffc0"/>
    <rect x="0" y="330" w="640" h="30" color="#00000030"/>
  </scene>
</snapshot></snapshots></snapshotdoc>
""" % (n + 1, sun_x, sun_y, "\n".join(blades), hub_x, hub_y, crate_x, crate_x + 12)


def main():
    os.makedirs(os.path.join(ROOT, "frames"), exist_ok=True)
    textures()
    with open(os.path.join(ROOT, "session.xml"), "w") as f:
        f.write(SESSION)
    with open(os.path.join(ROOT, "reset.xml"), "w") as f:
        f.write(RESET)
    for n in range(FRAMES):
        with open(os.path.join(ROOT, "frames", "frame%04d.xml" % (n + 1)), "w") as f:
            f.write(frame(n))


if __name__ == "__main__":
    main()
