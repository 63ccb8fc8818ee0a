#!/usr/bin/env python3
"""Draws the console's two pictures: logo.png (341x68) and drawer.jpg.

Run from this folder: python3 make_images.py. Uses only the standard
library (a small PNG writer and a baseline JPEG encoder below).
"""
import math
import struct
import zlib

# 5x7 capital letters used by the logo text.
FONT = {
    'C': ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    'E': ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    'L': ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    'N': ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    'O': ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    'S': ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    'V': ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    ' ': ["00000"] * 7,
}


def png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))


def inside_bolt(x, y):
    # A lightning bolt as two triangles inside a 68x68 square.
    def tri(p, a, b, c):
        def side(p1, p2, p3):
            return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
        d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)
    p = (x, y)
    return tri(p, (40, 8), (18, 38), (36, 38)) or tri(p, (28, 60), (50, 30), (32, 30))


def logo_pixel(x, y):
    green = (22, 163, 110)
    dark = (30, 41, 59)
    # Round badge with the bolt.
    dx, dy = x - 34, y - 34
    r = math.hypot(dx, dy)
    if r <= 32:
        edge = max(0.0, min(1.0, 32 - r))
        if inside_bolt(x, y):
            return (255, 255, 255, 255)
        return green + (int(255 * edge),)
    # Text "EVSE CONSOLE" in 5x7 cells scaled by 4, then a thin underline.
    text = "EVSE CONSOLE"
    scale, left, top = 3, 84, 20
    col = (x - left) // scale
    row = (y - top) // scale
    if 0 <= row < 7 and col >= 0:
        index, within = divmod(col, 6)
        if index < len(text) and within < 5 and FONT[text[index]][row][within] == "1":
            return dark + (255,)
    if top + 7 * scale + 6 <= y < top + 7 * scale + 9 and left <= x < left + 12 * 6 * scale - scale:
        return green + (255,)
    return (0, 0, 0, 0)


# Baseline JPEG (4:4:4, standard tables).
ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27,
          20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
          58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
LUM_Q = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69,
         56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81,
         104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
CHR_Q = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99,
         99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32
DC_LUM = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHR = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUM = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d], bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728"
    "292a3435363738393a434445464748494a535455565758595a636465666768696a737475767778797a83848586878889"
    "8a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2"
    "e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa"))
AC_CHR = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    "00010203110405213106124151076171132232810814429102a1b1c109233352f0156272d10a162434e125f11718191a"
    "262728292a35363738393a434445464748494a535455565758595a636465666768696a737475767778797a8283848586"
    "8788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9"
    "dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa"))


def scaled(table, quality):
    s = 5000 / quality if quality < 50 else 200 - quality * 2
    return [max(1, min(255, (q * s + 50) // 100)) for q in table]


def huffman_codes(spec):
    counts, symbols = spec
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            codes[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, length):
        self.acc = (self.acc << length) | (value & ((1 << length) - 1))
        self.n += length
        while self.n >= 8:
            byte = (self.acc >> (self.n - 8)) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
            self.n -= 8

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)


def magnitude(v):
    length = abs(v).bit_length()
    return length, (v if v >= 0 else v + (1 << length) - 1)


COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]


def fdct(block):
    out = [0.0] * 64
    for v in range(8):
        for u in range(8):
            s = 0.0
            for y in range(8):
                row = block[y * 8:y * 8 + 8]
                cy = COS[v][y]
                s += cy * (row[0] * COS[u][0] + row[1] * COS[u][1] + row[2] * COS[u][2] + row[3] * COS[u][3] +
                           row[4] * COS[u][4] + row[5] * COS[u][5] + row[6] * COS[u][6] + row[7] * COS[u][7])
            cu = 1 / math.sqrt(2) if u == 0 else 1
            cv = 1 / math.sqrt(2) if v == 0 else 1
            out[v * 8 + u] = 0.25 * cu * cv * s
    return out


def jpeg(path, width, height, pixel, quality=70):
    lq, cq = scaled(LUM_Q, quality), scaled(CHR_Q, quality)
    tables = [(huffman_codes(DC_LUM), huffman_codes(AC_LUM)), (huffman_codes(DC_CHR), huffman_codes(AC_CHR))]
    bits, previous = Bits(), [0, 0, 0]
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            planes = [[], [], []]
            for y in range(8):
                for x in range(8):
                    r, g, b = pixel(min(bx + x, width - 1), min(by + y, height - 1))
                    planes[0].append(0.299 * r + 0.587 * g + 0.114 * b - 128)
                    planes[1].append(-0.168736 * r - 0.331264 * g + 0.5 * b)
                    planes[2].append(0.5 * r - 0.418688 * g - 0.081312 * b)
            for c in range(3):
                q = lq if c == 0 else cq
                dc_codes, ac_codes = tables[0 if c == 0 else 1]
                coeffs = fdct(planes[c])
                zz = [int(round(coeffs[ZIGZAG[i]] / q[i])) for i in range(64)]
                diff = zz[0] - previous[c]
                previous[c] = zz[0]
                length, value = magnitude(diff)
                bits.put(*dc_codes[length])
                if length:
                    bits.put(value, length)
                run = 0
                for i in range(1, 64):
                    if zz[i] == 0:
                        run += 1
                        continue
                    while run > 15:
                        bits.put(*ac_codes[0xF0])
                        run -= 16
                    length, value = magnitude(zz[i])
                    bits.put(*ac_codes[(run << 4) | length])
                    bits.put(value, length)
                    run = 0
                if run:
                    bits.put(*ac_codes[0x00])
    bits.flush()

    def segment(marker, data):
        return struct.pack(">BBH", 0xFF, marker, len(data) + 2) + data

    out = bytearray(b"\xff\xd8")
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, bytes([0]) + bytes(lq[i] for i in range(64)) + bytes([1]) + bytes(cq[i] for i in range(64)))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]))
    for cls_id, spec in ((0x00, DC_LUM), (0x10, AC_LUM), (0x01, DC_CHR), (0x11, AC_CHR)):
        out += segment(0xC4, bytes([cls_id]) + bytes(spec[0]) + bytes(spec[1]))
    out += segment(0xDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    out += bits.out + b"\xff\xd9"
    with open(path, "wb") as f:
        f.write(out)


def drawer_pixel(x, y):
    # A calm teal gradient with wide diagonal bands.
    t = x / 800
    band = 0.5 + 0.5 * math.sin((x + 2 * y) / 60)
    r = int(16 + 20 * t + 10 * band)
    g = int(90 + 60 * t + 20 * band)
    b = int(90 + 40 * (1 - t) + 15 * band)
    return r, g, b


if __name__ == "__main__":
    png("logo.png", 341, 68, logo_pixel)
    jpeg("drawer.jpg", 800, 312, drawer_pixel)
