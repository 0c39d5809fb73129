#!/usr/bin/env python3
"""Draws the updater's window icon, a white upward arrow on a rounded blue square, and writes it
as a multi-size ICO file (32-bit images with alpha) to resources/icon.ico or the path given.

Uses the standard library only, so that the icon can be redrawn on any machine:
    python3 scripts/make_icon.py [output.ico]
"""
import struct
import sys
from pathlib import Path

SIZES = (16, 24, 32, 48, 64)
SUPERSAMPLING = 4
TOP_COLOUR = (0x2F, 0x80, 0xED)
BOTTOM_COLOUR = (0x1A, 0x4C, 0xA8)
ARROW_COLOUR = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, inset=0.04, radius=0.22):
    """(x, y) in the unit square, y growing downwards."""
    low, high = inset + radius, 1.0 - inset - radius
    dx = max(low - x, 0.0, x - high)
    dy = max(low - y, 0.0, y - high)
    return dx * dx + dy * dy <= radius * radius


def in_arrow(x, y):
    # The head: apex at the top, base across the middle.
    apex_y, base_y, half_width = 0.17, 0.52, 0.30
    if apex_y <= y <= base_y:
        if abs(x - 0.5) <= half_width * (y - apex_y) / (base_y - apex_y):
            return True
    # The shaft below the head.
    if 0.40 <= x <= 0.60 and base_y <= y <= 0.70:
        return True
    # The bar the arrow rises from.
    return 0.24 <= x <= 0.76 and 0.76 <= y <= 0.84


def render(size):
    """Rows of (r, g, b, a) from the top, each pixel averaged over its subsamples."""
    rows = []
    n = SUPERSAMPLING
    for py in range(size):
        row = []
        for px in range(size):
            square = arrow = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if in_rounded_square(x, y):
                        square += 1
                        if in_arrow(x, y):
                            arrow += 1
            t = (py + 0.5) / size
            background = [round(a + (b - a) * t) for a, b in zip(TOP_COLOUR, BOTTOM_COLOUR)]
            if square == 0:
                row.append((0, 0, 0, 0))
                continue
            share = arrow / square
            colour = tuple(round(bg + (fg - bg) * share)
                           for bg, fg in zip(background, ARROW_COLOUR))
            row.append(colour + (round(255 * square / (n * n)),))
        rows.append(row)
    return rows


def ico_image(size):
    """One ICO image: BITMAPINFOHEADER, bottom-up BGRA pixels and an all-clear AND mask."""
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def ico_file(sizes=SIZES):
    images = [ico_image(size) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                               offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main():
    default = Path(__file__).resolve().parents[1] / "resources" / "icon.ico"
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(ico_file())
    print(f"Wrote {output}")


if __name__ == "__main__":
    main()
