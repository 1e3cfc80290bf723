#!/usr/bin/env python3
"""Writes the OpenCV tier's JUnit report for scripts/test-summary.py: one case
per check line ("ok: ..." / "FAIL: ...") of each client log, named by the
bitness and the round, and one case per build step that failed or was
skipped.

  junit.py REPORT_DIR [--log ARCH:FILE ...] [--fail ARCH:WHAT ...] [--skip ARCH:WHY ...]
"""
import argparse
import os
import xml.etree.ElementTree as ET

parser = argparse.ArgumentParser()
parser.add_argument("report")
parser.add_argument("--log", action="append", default=[])
parser.add_argument("--fail", action="append", default=[])
parser.add_argument("--skip", action="append", default=[])
args = parser.parse_args()

suite = ET.Element("testsuite", name="opencv")
for item in args.log:
    arch, path = item.split(":", 1)
    section, checks = "start", 0
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            if line.startswith("--- "):
                section = line[4:].split(",")[0].replace(" ", "")
            elif line.startswith("ok: ") or line.startswith("FAIL: "):
                good = line.startswith("ok: ")
                text = line.split(": ", 1)[1]
                # Named by what is checked, not by the figures after the colon.
                what = text.split(": ", 1)[0][:100]
                case = ET.SubElement(suite, "testcase", name=f"{arch}.{section}.{what}")
                if not good:
                    ET.SubElement(case, "failure", message=text)
                checks += 1
    if checks == 0:
        # No check ran: the client did not start or crashed at once.
        case = ET.SubElement(suite, "testcase", name=f"{arch}.client")
        ET.SubElement(case, "failure", message=f"no checks in {path}")
for item in args.fail:
    arch, what = item.split(":", 1)
    case = ET.SubElement(suite, "testcase", name=f"{arch}.{what}")
    ET.SubElement(case, "failure", message=what)
for item in args.skip:
    arch, why = item.split(":", 1)
    ET.SubElement(suite, "testcase", name=f"{arch}.skipped", status="notrun").text = why
os.makedirs(args.report, exist_ok=True)
root = ET.Element("testsuites")
root.append(suite)
ET.ElementTree(root).write(os.path.join(args.report, "ctest-junit.xml"))
