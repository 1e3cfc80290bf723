#!/usr/bin/env python3
"""Adds up the test results of the given build directories.

A gtest program writes its own XML report (test-reports/<name>.xml): its test
cases are counted one by one. Every other ctest test counts as one case. A
program that failed in ctest without a failing case in its report (a crash, a
time-out) counts one failure more. The runs of one program with different
filters (its shards, its camera kinds) each have their own report. Before the
counts: the ten slowest test programs of all the directories.
"""
import os
import sys
import xml.etree.ElementTree as ET

total_pass = total_fail = total_skip = 0
lines, times = [], []
for build in sys.argv[1:]:
    reports = os.path.join(build, "test-reports")
    junit = os.path.join(reports, "ctest-junit.xml")
    if not os.path.exists(junit):
        continue
    p = f = s = 0
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status", "")
        try:
            times.append((float(case.get("time", "0")), f"{os.path.basename(build)}/{name}"))
        except ValueError:
            pass
        ctest_failed = case.find("failure") is not None or status == "fail"
        if status in ("notrun", "disabled") and not ctest_failed:
            s += 1
            continue
        report = os.path.join(reports, name + ".xml")
        if os.path.exists(report):
            try:
                root = ET.parse(report).getroot()
                cases = list(root.iter("testcase"))
                cp = cf = cs = 0
                for c in cases:
                    if c.find("failure") is not None or c.find("error") is not None:
                        cf += 1
                    elif c.find("skipped") is not None or c.get("result") == "skipped" \
                            or c.get("status") == "notrun":
                        cs += 1
                    else:
                        cp += 1
                if ctest_failed and cf == 0:
                    cf = 1
                p, f, s = p + cp, f + cf, s + cs
                continue
            except ET.ParseError:
                pass
        if ctest_failed:
            f += 1
        elif not name.startswith("wine_"):
            # The Wine server fixtures are set-up, not tests: counted only
            # when they fail.
            p += 1
    lines.append(f"{os.path.basename(build)}: {p} passed, {f} failed, {s} skipped")
    total_pass, total_fail, total_skip = total_pass + p, total_fail + f, total_skip + s
if times:
    print("slowest test programs:")
    for seconds, name in sorted(times, reverse=True)[:10]:
        print(f"  {seconds:7.1f} s  {name}")
print("\n".join(lines))
print(f"{total_pass} passed, {total_fail} failed" + (f", {total_skip} skipped" if total_skip else ""))
