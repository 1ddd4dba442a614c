#!/usr/bin/env python3
"""Draws the Pellaro mark: an amber rounded tile carrying a dark "P" whose bowl is a ring.

Writes the 192 x 192 PNG the interface shows and the 32 x 32 raw RGBA window icon. Shapes are
signed-distance functions sampled 4 x 4 per pixel, so the edges come out smooth at any size.
Usage: draw-logo.py LOGO_PNG ICON_RGBA
"""
import math
import struct
import sys
import zlib

AMBER = (0xFF, 0xC1, 0x07)
INK = (0x18, 0x19, 0x1D)
SUPERSAMPLE = 4


def rounded_square(x, y, half, radius):
    qx, qy = abs(x) - half + radius, abs(y) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def box(x, y, x0, y0, x1, y1):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2
    return rounded_square_rect(x - cx, y - cy, hx, hy)


def rounded_square_rect(x, y, hx, hy):
    qx, qy = abs(x) - hx, abs(y) - hy
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0)


def glyph(x, y):
    """Distance to the "P": a stem and a ring for the bowl, in unit coordinates (-1..1)."""
    stem = box(x, y, -0.46, -0.52, -0.24, 0.56)
    ring = abs(math.hypot(x - 0.02, y + 0.15) - 0.28) - 0.11
    return min(stem, ring)


def coverage(x, y):
    """Returns (tile, glyph) coverage in 0..1 for one sample."""
    tile = 1.0 if rounded_square(x, y, 0.94, 0.3) <= 0 else 0.0
    ink = 1.0 if glyph(x, y) <= 0 else 0.0
    return tile, ink


def render(size):
    pixels = bytearray()
    step = 1.0 / SUPERSAMPLE
    for row in range(size):
        for col in range(size):
            tile_sum = ink_sum = 0.0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = ((col + (sx + 0.5) * step) / size) * 2 - 1
                    y = ((row + (sy + 0.5) * step) / size) * 2 - 1
                    tile, ink = coverage(x, y)
                    tile_sum += tile
                    ink_sum += ink * tile
            samples = SUPERSAMPLE * SUPERSAMPLE
            alpha = tile_sum / samples
            ink = ink_sum / tile_sum if tile_sum else 0.0
            colour = [round(a * (1 - ink) + b * ink) for a, b in zip(AMBER, INK)]
            pixels += bytes(colour + [round(alpha * 255)])
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[row * stride:(row + 1) * stride] for row in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    logo_path, icon_path = sys.argv[1], sys.argv[2]
    with open(logo_path, "wb") as out:
        out.write(png(192, render(192)))
    with open(icon_path, "wb") as out:
        out.write(render(32))


if __name__ == "__main__":
    main()
