#!/usr/bin/env python3
"""Runs qz_bench with repetitions and prints the ratios of the performance
targets: the median over the repetitions of each ratio, with its range.

Repetition k of a measure is divided by repetition k of its reference (the
repetitions are interleaved at random, so both come from the same stretch of
the run).

Usage: scripts/bench-ratios.py [build/native/bench/qz_bench] [repetitions]
"""
import json
import statistics
import subprocess
import sys
import tempfile

BENCH = sys.argv[1] if len(sys.argv) > 1 else "build/native/bench/qz_bench"
REPS = int(sys.argv[2]) if len(sys.argv) > 2 else 5

# (label, measure, reference); names without the "/min_time..." suffixes.
RATIOS = [
    ("plain colour / memcpy", "Convert/Color/2592x1944/plain", "Ref/Memcpy/2592x1944"),
    ("plain colour / OpenCV", "Convert/Color/2592x1944/plain", "Ref/OpenCV/2592x1944"),
    ("tables on / OpenCV", "Convert/Color/2592x1944/tables", "Ref/OpenCV/2592x1944"),
    ("tables on, test chart / OpenCV", "Convert/Color/2592x1944/tables-chart",
     "Ref/OpenCV/2592x1944"),
    ("mono / memcpy", "Convert/Mono/2592x1944", "Ref/Memcpy/2592x1944"),
    ("colour RGB32 / plain colour RGB24", "Convert/Color/2592x1944/rgb32",
     "Convert/Color/2592x1944/plain"),
    ("colour NV12 / plain colour RGB24", "Convert/Color/2592x1944/nv12",
     "Convert/Color/2592x1944/plain"),
    ("colour YUY2 / plain colour RGB24", "Convert/Color/2592x1944/yuy2",
     "Convert/Color/2592x1944/plain"),
    ("colour RGB32, cached stores / plain colour RGB24, cached stores",
     "Convert/Stores/2592x1944/rgb32-cached", "Convert/Stores/2592x1944/cached"),
    ("colour RGB32, streamed stores / plain colour RGB24, streamed stores",
     "Convert/Stores/2592x1944/rgb32-streamed", "Convert/Stores/2592x1944/streamed"),
    ("mono Y800 / mono RGB24", "Convert/Mono/2592x1944/y800", "Convert/Mono/2592x1944"),
    ("colour NV12 / OpenCV demosaic + I420", "Convert/Color/2592x1944/nv12",
     "Ref/OpenCV/2592x1944/i420"),
    ("core pipeline (callback) / conversion alone", "BM_Pipeline5MP", "BM_ConversionAlone5MP"),
    ("core pipeline (into targets in turn) / conversion alone", "BM_PipelineIntoTarget5MP",
     "BM_ConversionAlone5MP"),
    ("core pipeline (into the same target) / conversion alone", "BM_PipelineIntoReusedTarget5MP",
     "BM_ConversionAlone5MP"),
    ("processing alone / conversion alone", "BM_ProcessingAlone5MP", "BM_ConversionAlone5MP"),
    ("core pipeline's processing thread CPU (callback) / conversion alone",
     "BM_Pipeline5MP CPU", "BM_ConversionAlone5MP"),
    ("core pipeline's processing thread CPU (into targets in turn) / conversion alone",
     "BM_PipelineIntoTarget5MP CPU", "BM_ConversionAlone5MP"),
    ("core pipeline's processing thread CPU (into the same target) / conversion alone",
     "BM_PipelineIntoReusedTarget5MP CPU", "BM_ConversionAlone5MP"),
    ("conversion of frames not in the caches / conversion alone", "BM_ConversionColdFrame5MP",
     "BM_ConversionAlone5MP"),
    ("core pipeline's processing thread CPU (into targets in turn) / conversion of frames not in the caches",
     "BM_PipelineIntoTarget5MP CPU", "BM_ConversionColdFrame5MP"),
]

FILTER = ("^(Ref/(Memcpy|OpenCV)/2592x1944(/i420)?|"
          "Convert/Color/2592x1944/(plain|tables|tables-chart|rgb32|nv12|yuy2)|"
          "Convert/Mono/2592x1944(/y800)?|Convert/Stores/2592x1944/|BM_Pipeline5MP|BM_PipelineIntoTarget5MP|"
          "BM_PipelineIntoReusedTarget5MP|BM_ConversionAlone5MP|BM_ConversionColdFrame5MP|"
          "BM_ProcessingAlone5MP)")


def base_name(name):
    return name.split("/min_time")[0].split("/real_time")[0]


def main():
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([BENCH, "--benchmark_filter=" + FILTER,
                        "--benchmark_repetitions=%d" % REPS,
                        "--benchmark_enable_random_interleaving=true",
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        data = json.load(open(out.name))
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        times.setdefault(base_name(b["run_name"]), []).append(b["real_time"])
        # The pipelines' processing thread CPU per frame, in ms as the times.
        if "processing_cpu_ms" in b:
            times.setdefault(base_name(b["run_name"]) + " CPU",
                             []).append(b["processing_cpu_ms"])
    for name, t in sorted(times.items()):
        print("%-44s median %8.3f ms  (%.3f-%.3f)" % (name, statistics.median(t), min(t), max(t)))
    print()
    for label, measure, ref in RATIOS:
        if measure not in times or ref not in times:
            continue
        r = [a / b for a, b in zip(times[measure], times[ref])]
        print("%-90s %.2f (%.2f-%.2f)" % (label, statistics.median(r), min(r), max(r)))


if __name__ == "__main__":
    main()
