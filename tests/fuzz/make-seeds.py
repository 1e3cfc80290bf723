#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (tests/fuzz/corpus/<target>/)
from the cases of the unit tests: well-formed streams of both bulk formats,
the stores' default blocks and the damaged records the tests open, the
pin's own media types and the malformed ones, and the camera's requests as
the wire tests send them. Run it again after changing an input format."""
import math
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- frame assembly: family, width - 1, height - 1, read lengths ----------
def stream(usb3, width, height, reads):
    return struct.pack("<BHH", 1 if usb3 else 0, width - 1, height - 1) + b"".join(
        struct.pack("<I", n) for n in reads)


def usb3_frame(width, height):
    f = width * height
    r = f % 16368
    pad = r != 0 and (r + (12 if f < 16368 else 0)) % 1024 == 0
    if f < 16368:
        return [f + 12 + (1 if pad else 0)]
    chunks = [16380]
    left = f - 16368
    while left > 16368:
        chunks.append(16368)
        left -= 16368
    chunks.append(left + (1 if pad else 0))
    return chunks


usb2_752 = [131072, 131072, 98816]
write("frame_assembly_fuzz", "usb2-752x480", stream(False, 752, 480, usb2_752 * 2))
write("frame_assembly_fuzz", "usb2-stray", stream(False, 752, 480, [131072, 50000] + usb2_752))
write("frame_assembly_fuzz", "usb2-1024x512", stream(False, 1024, 512, [130048] * 4 + [4096]))
write("frame_assembly_fuzz", "usb2-overflow",
      stream(False, 640, 480, [131072] * 3 + [45056, 131072, 131072]))
write("frame_assembly_fuzz", "usb3-640x480", stream(True, 640, 480, usb3_frame(640, 480) * 2))
write("frame_assembly_fuzz", "usb3-506x2-pad", stream(True, 506, 2, usb3_frame(506, 2) * 3))
write("frame_assembly_fuzz", "usb3-2174x8-pad", stream(True, 2174, 8, usb3_frame(2174, 8) * 2))
write("frame_assembly_fuzz", "usb3-lost-chunk",
      stream(True, 2174, 8, [1025] + usb3_frame(2174, 8)))

# ---- stored records ---------------------------------------------------------
KINDS = {"500D-C": 0, "500D-M": 1, "36D-C": 2, "36D-M": 3}


def device_info(kind, **f):
    usb3 = kind.startswith("500D")
    d = dict(speed=1, rate=0 if usb3 else 190, mode=0, x=0 if usb3 else 1, y=0, w=0, h=0,
             preset=1, pixel=0 if kind.endswith("M") else 10, fpt=1, r=21, g=16, b=22,
             mono=8 if usb3 else 30, exposure=1943 if usb3 else 479, target=80, gamma=1.0,
             saturation=128, brightness=0, contrast=0)
    d.update(f)
    return struct.pack("<IHxxIiiiiIiIBBBBHBxfBxhhxx", d["speed"], d["rate"], d["mode"], d["x"],
                       d["y"], d["w"], d["h"], d["preset"], d["pixel"], d["fpt"], d["r"], d["g"],
                       d["b"], d["mono"], d["exposure"], d["target"], d["gamma"], d["saturation"],
                       d["brightness"], d["contrast"])


def effect_info(flags=0):
    return struct.pack("<II", flags, 7) + bytes(32)


def parameter_sets(kind, **f):
    usb3 = kind.startswith("500D")
    exposures = [1535, 1119, 1943, 1943, 1943] if usb3 else [479] * 5
    flags = [0, 0x20, 0x1000, 0x10, 0]
    out = b""
    for i in range(5):
        s = dict(speed=1, rate=0 if usb3 else 190, r=21, g=16, b=22, mono=8,
                 exposure=exposures[i], target=80, gamma=1.0, saturation=128, brightness=0,
                 contrast=0, flags=flags[i])
        s.update(f)
        out += struct.pack("<IHBBBBHBxxxfBxhhxxI", s["speed"], s["rate"], s["r"], s["g"], s["b"],
                           s["mono"], s["exposure"], s["target"], s["gamma"], s["saturation"],
                           s["brightness"], s["contrast"], s["flags"])
    return out


def record(kind, values, set_index=0):
    out = struct.pack("<B", KINDS[kind])
    for v in values:
        out += struct.pack("<H", 0xFFFF) if v is None else struct.pack("<H", len(v)) + v
    return out + struct.pack("<B", set_index)


def store(kind, info=None, effects=None, team=0, sets=None, version=0x101, set_index=0):
    return record(kind, [struct.pack("<I", version),
                         info if info is not None else device_info(kind),
                         effects if effects is not None else effect_info(),
                         struct.pack("<I", team),
                         sets if sets is not None else parameter_sets(kind)], set_index)


for kind in KINDS:
    write("stored_records_fuzz", "defaults-" + kind, store(kind, set_index=2))
write("stored_records_fuzz", "first-start", record("36D-C", [None] * 5))
write("stored_records_fuzz", "huge-window",
      store("36D-C", device_info("36D-C", preset=0, w=100000, h=100000)))
write("stored_records_fuzz", "negative-window",
      store("500D-C", device_info("500D-C", preset=0, x=-8, w=-4, h=-4)))
write("stored_records_fuzz", "odd-window",
      store("36D-M", device_info("36D-M", preset=0, x=3, y=1, w=63, h=33)))
write("stored_records_fuzz", "region-of-interest",
      store("500D-M", device_info("500D-M", preset=0, x=100, y=40, w=320, h=200)))
write("stored_records_fuzz", "no-such-preset", store("500D-C", device_info("500D-C", x=9)))
write("stored_records_fuzz", "binned-preset", store("500D-C", device_info("500D-C", x=6)))
write("stored_records_fuzz", "no-such-mode", store("500D-C", device_info("500D-C", mode=7)))
write("stored_records_fuzz", "triggered", store("36D-C", device_info("36D-C", mode=1, fpt=0)))
write("stored_records_fuzz", "team-77-speed-9",
      store("500D-C", team=77, sets=parameter_sets("500D-C", speed=9)))
write("stored_records_fuzz", "tone-extremes",
      store("36D-C", effects=effect_info(0x1FF | 0x3000),
            sets=parameter_sets("36D-C", gamma=float("nan"), contrast=127, brightness=-32768,
                                saturation=255, flags=0x31FF), set_index=0xFF))
write("stored_records_fuzz", "gamma-infinite",
      store("500D-M", sets=parameter_sets("500D-M", gamma=math.inf, exposure=0, target=255,
                                          flags=0x1005)))
write("stored_records_fuzz", "short-values",
      record("36D-M", [struct.pack("<I", 0x101), device_info("36D-M")[:17], b"\x07",
                       b"\x01", parameter_sets("36D-M")[:40]]))
write("stored_records_fuzz", "wrong-version", store("500D-C", version=0x100))

# ---- media types: flags, claimed block length, block ----------------------------
def vih(width, height, bits=24, compression=0, size_image=None, interval=333333):
    if size_image is None:
        size_image = ((width * 24 + 31) // 32 * 4) * abs(height) & 0xFFFFFFFF
    return (bytes(40) + struct.pack("<q", interval) +
            struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, size_image,
                        0, 0, 0, 0))


def media(flags, block, claimed=None):
    return struct.pack("<BI", flags, len(block) if claimed is None else claimed) + block


ALL = 0x0F
for w, h in [(2592, 1944), (640, 480), (752, 480), (750, 120), (320, 240)]:
    write("media_type_fuzz", f"rgb24-{w}x{h}", media(ALL, vih(w, h)))
write("media_type_fuzz", "no-block", media(ALL & ~8, vih(640, 480)))
write("media_type_fuzz", "block-too-small", media(ALL, vih(640, 480), claimed=40))
write("media_type_fuzz", "negative-size", media(ALL, vih(-640, -480)))
write("media_type_fuzz", "odd-size", media(ALL, vih(641, 479)))
write("media_type_fuzz", "size-image-0", media(ALL, vih(640, 480, size_image=0)))
write("media_type_fuzz", "size-image-huge", media(ALL, vih(640, 480, size_image=0xFFFFFFFF)))
write("media_type_fuzz", "top-down", media(ALL, vih(640, -480)))
write("media_type_fuzz", "mjpg", media(ALL & ~2, vih(640, 480, compression=0x47504A4D)))
write("media_type_fuzz", "32-bit", media(ALL, vih(640, 480, bits=32)))
write("media_type_fuzz", "huge-frame", media(ALL, vih(0x7FFFFFF0, 0x7FFFFFF0)))

# ---- control requests: camera, then operations --------------------------------
OUT, IN = 0x40, 0xC0


def control(request_type, request, value=0, index=0, payload=b"", length=None):
    n = len(payload) if length is None else length
    return struct.pack("<BBBHHH", 0, request_type, request, value, index, n) + (
        payload if request_type == OUT else b"")


RESET = b"\x04"
READ_CHUNK = struct.pack("<BH", 5, 16383)
READ_USB2 = struct.pack("<BH", 5, 65535)
programming = (control(OUT, 0xB9, payload=b"\x01") + control(OUT, 0xB4, index=1) + RESET +
               control(OUT, 0xB1) + control(OUT, 0xB0, payload=b"\x15\x10\x16") +
               control(OUT, 0xB7, 1943, 9) + control(OUT, 0xB5, index=0) +
               control(OUT, 0xA5, payload=b"\xf4\x01") + control(OUT, 0xA6) +
               control(IN, 0xB6, index=9, length=10) +
               b"".join(control(IN, 0xBF, index=a, length=64) for a in (32, 96, 160, 224)))
window = control(OUT, 0xBD, payload=bytes.fromhex("00CC05FF011007FF")) + RESET
for kind in KINDS:
    write("control_request_fuzz", "open-" + kind,
          bytes([KINDS[kind]]) + programming + (READ_CHUNK * 3 if kind.startswith("5") else READ_USB2 * 3))
write("control_request_fuzz", "window-and-stream", b"\x00" + programming + window + READ_CHUNK * 4)
write("control_request_fuzz", "triggered",
      b"\x02" + programming + control(OUT, 0xB2) + control(OUT, 0xB8) + READ_USB2 * 2 +
      control(OUT, 0xA4) + control(OUT, 0xB3))
write("control_request_fuzz", "user-data",
      b"\x03" + control(OUT, 0xBE, payload=b"QZ-SERIAL-0001") + control(IN, 0xBF, index=0, length=32))
write("control_request_fuzz", "faults",
      b"\x04" + bytes([6, 0, 2, 0xB7]) + control(OUT, 0xB7, 100, 9) + bytes([6, 1, 1, 0]) +
      control(IN, 0xB6, index=9, length=10) + bytes([6, 2, 1]) + control(OUT, 0xA4) +
      bytes([15]) + control(OUT, 0xB9, payload=b"\x01") + bytes([7]) + programming)
write("control_request_fuzz", "malformed",
      b"\x01" + control(0x00, 0x06, 0x0100, 0, length=18) + control(OUT, 0xB4, index=200) +
      control(OUT, 0xBD, payload=bytes.fromhex("FFFFFFFFFFFFFFFF")) + control(IN, 0xBF, index=250, length=64) +
      control(OUT, 0xB9, payload=b"\x05") + control(IN, 0xB6, index=9, length=3))
