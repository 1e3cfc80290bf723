#!/usr/bin/env python3
"""Means of the test chart's twelve grey steps in 24-bit BMP frames.

Usage: chart-means.py BEFORE.bmp AFTER.bmp

Prints the red, green and blue means of the middle half of each grey step in
both frames. Fails (exit 1) unless the steps in AFTER are grey, red, green and
blue within 3 levels of each other, and get brighter from black to white.
The grey steps lie (README, "The test chart") between 7 % and 27 % of the
picture's height, in twelve equal parts of its width from 4 % to 96 %.
"""
import struct
import sys

STEPS = 12
TOLERANCE = 3.0


def read_bmp(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise ValueError(f"{path}: not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    if bits != 24 or width <= 0 or height == 0:
        raise ValueError(f"{path}: not a 24-bit bitmap")
    return data, offset, width, height


def grey_step_means(path):
    data, offset, width, height = read_bmp(path)
    bottom_up = height > 0
    height = abs(height)
    stride = (width * 3 + 3) & ~3
    top, bottom = 70 * height // 1000, 270 * height // 1000
    step = 920 * 1000 // STEPS  # millionths of the width
    means = []
    for k in range(STEPS):
        x0 = (40 * 1000 + k * step) * width // 1000000
        x1 = (40 * 1000 + (k + 1) * step) * width // 1000000
        w, h = x1 - x0, bottom - top
        sums = [0, 0, 0]
        n = 0
        for y in range(top + h // 4, top + h * 3 // 4):
            row = offset + ((height - 1 - y) if bottom_up else y) * stride
            for x in range(x0 + w // 4, x0 + w * 3 // 4):
                p = row + 3 * x
                sums[0] += data[p + 2]
                sums[1] += data[p + 1]
                sums[2] += data[p]
                n += 1
        if n == 0:
            raise ValueError(f"{path}: a {width}x{height} frame is too small for the chart")
        means.append(tuple(s / n for s in sums))
    return means


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    before, after = grey_step_means(argv[1]), grey_step_means(argv[2])
    print("grey step   before (R G B)          after (R G B)")
    for k, (b, a) in enumerate(zip(before, after)):
        print(f"  {k + 1:2d}      {b[0]:6.1f} {b[1]:6.1f} {b[2]:6.1f}    {a[0]:6.1f} {a[1]:6.1f} {a[2]:6.1f}")
    worst = max(max(abs(r - g), abs(b - g)) for r, g, b in after)
    rising = all(after[k][1] > after[k - 1][1] for k in range(1, STEPS))
    print(f"largest difference of red or blue from green after: {worst:.1f} levels")
    if worst > TOLERANCE or not rising:
        why = "not grey" if worst > TOLERANCE else "not rising from black to white"
        print(f"chart-means: the grey steps are {why} after the white balance", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
