#!/usr/bin/env python3
"""ffmpeg's DirectShow input as a real client of the capture filter.

Runs a Windows build of ffmpeg under Wine against the emulator build of the
module, once per bitness, and checks what a recording host relies on: the
formats it lists, a grab that needs no frame-rate guess, timestamps that rise
by the frame interval, the rate asked for with -framerate, a constant-rate
recording without dropped or duplicated frames, and paced frames without a
camera. Writes a JUnit report (one case per check and bitness) that
scripts/test-summary.py counts, and prints the figures it measured.

  ffmpeg_client_test.py --report DIR --prefix WINEPREFIX
                        [--client NAME:FFMPEG_EXE:DLL ...] [--skip NAME:REASON ...]
"""
import argparse
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
WINE_RUN = os.path.join(TOP, "scripts", "wine-run.sh")
DEVICE = "video=QZ USB Camera"
SECOND = 10_000_000  # DirectShow's 100-ns units

# Messages that tell a host had to guess or repair the stream.
COMPLAINTS = [
    "No information about the input framerate",
    "non monotonically increasing dts",
    "too full or near too full",
    "Past duration",
]


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Client:
    def __init__(self, name, ffmpeg, dll, prefix):
        self.name, self.ffmpeg, self.dll, self.prefix = name, ffmpeg, dll, prefix
        self.wow64 = name.endswith("32")

    def env(self, cameras):
        env = dict(os.environ)
        env.update(QZ_EMULATED_CAMERAS=cameras, QZ_EMULATED_FPS="30", QZ_WINE_TIMEOUT="180")
        return env

    def wine(self, args, cameras="500D-C", timeout=240):
        started = time.monotonic()
        run = subprocess.run([WINE_RUN, self.prefix] + args, env=self.env(cameras),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=timeout)
        text = run.stdout.decode("utf-8", "replace").replace("\r", "\n")
        return run.returncode, text, time.monotonic() - started

    def register(self, remove=False, cameras="500D-C"):
        regsvr32 = "C:\\windows\\syswow64\\regsvr32.exe" if self.wow64 else "regsvr32"
        args = [regsvr32, "/s"] + (["/u"] if remove else []) + [wine_path(self.dll)]
        code, text, _ = self.wine(args, cameras)
        check(code == 0, f"regsvr32 {'/u ' if remove else ''}failed ({code}): {text[-400:]}")

    def ffmpeg_run(self, input_options, output, cameras="500D-C", device=DEVICE):
        args = [self.ffmpeg, "-hide_banner", "-nostdin", "-f", "dshow"] + input_options + \
               ["-i", device] + output
        return self.wine(args, cameras)


def demuxer_times(text):
    """Packet times of the input, in 100-ns units, as ffmpeg's -debug_ts shows them."""
    return [int(m.group(1)) for m in re.finditer(r"^demuxer -> ist_index:0 .*? pkt_pts:(-?\d+) ",
                                                 text, re.M)]


def final_stats(text):
    """Frames written, duplicated and dropped, from ffmpeg's last progress line."""
    lines = [l for l in text.split("\n") if l.startswith("frame=")]
    check(lines, "no progress line from ffmpeg")
    last = lines[-1]
    frames = int(re.search(r"frame=\s*(\d+)", last).group(1))
    dup = re.search(r"dup=(\d+)", last)
    drop = re.search(r"drop=(\d+)", last)
    return frames, int(dup.group(1)) if dup else 0, int(drop.group(1)) if drop else 0


def input_fps(text):
    m = re.search(r"Input #0, dshow.*?Stream #0:0: Video: [^\n]*?, ([\d.]+) fps", text, re.S)
    return float(m.group(1)) if m else None


def complaints(text):
    return [c for c in COMPLAINTS if c in text]


def figures(rate, steps):
    ms = [s / 10000 for s in steps]
    return f"{rate:.2f} fps, steps {min(ms):.1f}-{max(ms):.1f} ms"


def expect_grab(client, input_options, frames, fps, cameras="500D-C", constant_rate=True):
    """A grab of `frames` frames that must come at `fps` with nothing to repair."""
    output = ["-frames:v", str(frames), "-debug_ts"]
    # A constant-rate output duplicates or drops frames whose times do not
    # fit the rate the input declared.
    output += ["-fps_mode", "cfr"] if constant_rate else []
    output += ["-f", "null", "-"]
    code, text, wall = client.ffmpeg_run(["-rtbufsize", "512M"] + input_options, output, cameras)
    check(code == 0, f"ffmpeg failed ({code}): {text[-600:]}")
    found = complaints(text)
    declared = input_fps(text)
    written, dup, drop = final_stats(text)
    times = demuxer_times(text)
    steps = [b - a for a, b in zip(times, times[1:])]
    rate = (len(times) - 1) * SECOND / (times[-1] - times[0]) if len(times) > 1 and \
        times[-1] > times[0] else 0
    seen = (f"{figures(rate, steps) if steps else 'no packet times'}, declared {declared} fps, "
            f"{written} frames, dup={dup} drop={drop}, {wall:.1f} s")
    check(not found, f"ffmpeg complained: {found} [{seen}]")
    check(declared is not None and abs(declared - fps) < 0.01,
          f"the input declares {declared} fps, not {fps} [{seen}]")
    check(written == frames, f"{written} frames written, not {frames} [{seen}]")
    check(dup == 0 and drop == 0, f"frames duplicated or dropped [{seen}]")
    check(len(times) >= 2 and all(step > 0 for step in steps),
          f"packet times do not rise [{seen}]")
    check(abs(rate - fps) <= fps * 0.1, f"{rate:.2f} fps delivered, not {fps} [{seen}]")
    return seen


def case_list_options(client):
    code, text, _ = client.ffmpeg_run(["-list_options", "true"], [])
    found = re.findall(r"pixel_format=bgr24\s+min s=(\d+x\d+) fps=([\d.]+) max s=(\d+x\d+) "
                       r"fps=([\d.]+)", text)
    sizes = [f[0] for f in found]
    expected = ["2592x1944", "2048x1536", "1600x1200", "1280x1024", "640x480"]
    check(sizes == expected, f"listed sizes {sizes}, not {expected}: {text[-600:]}")
    for small, fmin, large, fmax in found:
        check(small == large, f"{small} and {large} in one entry")
        check(float(fmin) == 1 and float(fmax) == 30, f"{small}: fps {fmin} to {fmax}")
    return f"{len(found)} formats, 1 to 30 fps each"


def case_grab(client):
    # The camera's own format and rate, nothing asked for (-f null writes as
    # the frames come).
    return expect_grab(client, [], 30, 30, constant_rate=False)


def case_full_size_at_30(client):
    # The camera's rate asked for explicitly: paced, and not beating against it.
    return expect_grab(client, ["-video_size", "2592x1944", "-framerate", "30"], 60, 30)


def case_framerate_15(client):
    return expect_grab(client, ["-video_size", "640x480", "-framerate", "15"], 45, 15)


def case_no_camera(client):
    return expect_grab(client, [], 30, 30, cameras="")


def case_camera_entries(client):
    # Registered with two cameras: an entry for each beside the generic one,
    # and the 36D-M's entry opens the 36D-M.
    cameras = "500D-C,36D-M"
    client.register(cameras=cameras)
    try:
        code, text, _ = client.ffmpeg_run(["-list_devices", "true"], [], cameras, "dummy")
        listed = re.findall(r'"(QZ USB Camera[^"]*)" \(video\)', text)
        expected = ["QZ USB Camera", "QZ USB Camera QZU2-36D-M QZEMU0002",
                    "QZ USB Camera QZU3-500D-C QZEMU0001"]
        check(sorted(listed) == expected, f"listed {listed}, not {expected}: {text[-600:]}")
        entry = "video=QZ USB Camera QZU2-36D-M QZEMU0002"
        code, text, _ = client.ffmpeg_run(["-video_size", "752x480"],
                                          ["-frames:v", "5", "-f", "null", "-"], cameras, entry)
        check(code == 0, f"ffmpeg failed on {entry} ({code}): {text[-600:]}")
        check(re.search(r"Input #0, dshow.*?Stream #0:0: Video: [^\n]*752x480", text, re.S),
              f"no 752x480 stream from {entry}: {text[-600:]}")
        written = final_stats(text)[0]
        check(written == 5, f"{written} frames written from {entry}, not 5")
    finally:
        client.register(cameras="500D-C")
    return f"{len(listed)} entries listed, 5 frames of 752x480 from the 36D-M's entry"


CASES = [
    ("list_options", case_list_options),
    ("grab_30_frames", case_grab),
    ("full_size_at_30_fps", case_full_size_at_30),
    ("video_size_640x480_framerate_15", case_framerate_15),
    ("no_camera_paced", case_no_camera),
    ("camera_entries", case_camera_entries),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--client", action="append", default=[])
    parser.add_argument("--skip", action="append", default=[])
    args = parser.parse_args()

    os.makedirs(args.report, exist_ok=True)
    suite = ET.Element("testsuite", name="ffmpeg")
    failed = 0
    for entry in args.skip:
        name, reason = entry.split(":", 1)
        print(f"{name}: skipped: {reason}")
        for case, _ in CASES:
            ET.SubElement(suite, "testcase", name=f"{name}.{case}", status="notrun")
    for entry in args.client:
        name, ffmpeg, dll = entry.split(":", 2)
        client = Client(name, ffmpeg, dll, args.prefix)
        try:
            client.register()
            registered = None
        except (Failure, subprocess.TimeoutExpired) as e:
            registered = str(e)
        for case, run in CASES:
            element = ET.SubElement(suite, "testcase", name=f"{name}.{case}")
            started = time.monotonic()
            try:
                if registered:
                    raise Failure(registered)
                result = run(client)
                print(f"{name}.{case}: passed: {result}")
            except (Failure, subprocess.TimeoutExpired) as e:
                failed += 1
                ET.SubElement(element, "failure", message=str(e))
                print(f"{name}.{case}: FAILED: {e}")
            element.set("time", f"{time.monotonic() - started:.1f}")
        if not registered:
            try:
                client.register(remove=True)
            except (Failure, subprocess.TimeoutExpired) as e:
                print(f"{name}: could not unregister: {e}")
    root = ET.Element("testsuites")
    root.append(suite)
    ET.ElementTree(root).write(os.path.join(args.report, "ctest-junit.xml"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
