#!/usr/bin/env python3
"""Draws corvane.ico from the start page's logo: the gold four-pointed star and its small sparkle
(same 24x24 outlines as the page's SVG) on the page's card colour. Run it after changing the logo:
    python3 make_icon.py corvane.ico
"""
import struct
import sys
import zlib

CARD = (0x1A, 0x21, 0x32, 255)
STAR = ((0xF0, 0xC7, 0x5E), 1.0, [(12, 1), (14.6, 8.4), (22, 11), (14.6, 13.6), (12, 21), (9.4, 13.6), (2, 11), (9.4, 8.4)])
SPARK = ((0xFF, 0xFF, 0xFF), 0.85, [(19, 1), (19.9, 3.1), (22, 4), (19.9, 4.9), (19, 7), (18.1, 4.9), (16, 4), (18.1, 3.1)])
SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
SAMPLES = 4  # per axis, for anti-aliasing


def inside(poly, x, y):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def in_card(x, y, radius=4.5):
    # A rounded square over the whole 24x24 box.
    cx = min(max(x, radius), 24 - radius)
    cy = min(max(y, radius), 24 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def over(dst, src, alpha):
    a = alpha + dst[3] / 255 * (1 - alpha)
    if a == 0:
        return (0, 0, 0, 0)
    rgb = [(s * alpha + d * dst[3] / 255 * (1 - alpha)) / a for s, d in zip(src, dst[:3])]
    return (*rgb, a * 255)


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * 24 / size
                    y = (py + (sy + 0.5) / SAMPLES) * 24 / size
                    c = CARD if in_card(x, y) else (0, 0, 0, 0)
                    for rgb, alpha, poly in (STAR, SPARK):
                        # The star is lowered by 1 unit so the pair sits centred on the card.
                        if inside(poly, x, y - 1 if poly is STAR[2] else y):
                            c = over(c, rgb, alpha)
                    a = c[3] / 255
                    for k in range(3):
                        acc[k] += c[k] * a
                    acc[3] += c[3]
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            rgb = [acc[k] / n / (a / 255) if a else 0 for k in range(3)]
            row += bytes(int(round(min(255, v))) for v in (*rgb, a))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


if __name__ == "__main__":
    with open(sys.argv[1] if len(sys.argv) > 1 else "corvane.ico", "wb") as f:
        f.write(ico([(s, render(s)) for s in SIZES]))
