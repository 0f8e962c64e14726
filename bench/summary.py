#!/usr/bin/env python3
"""Prints one table from the JSON that the micro-benchmarks and the
whole-process driver left behind (`./dev bench` runs both, then this).

    python3 bench/summary.py build/bench/micro.json build/bench/process.json
"""
import json
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def duration(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def throughput(bytes_per_second):
    for unit, scale in (("GB/s", 1e9), ("MB/s", 1e6), ("kB/s", 1e3)):
        if bytes_per_second >= scale:
            return "%.3g %s" % (bytes_per_second / scale, unit)
    return "%.3g B/s" % bytes_per_second


def micro_rows(path):
    with open(path) as f:
        data = json.load(f)
    rows = []
    for bench in data.get("benchmarks", []):
        # With repetitions only the median is shown; a single run as it is.
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
            continue
        name = bench.get("run_name", bench["name"])
        seconds = bench["real_time"] * UNITS[bench.get("time_unit", "ns")]
        rate = bench.get("bytes_per_second")
        rows.append((name, duration(seconds), throughput(rate) if rate else ""))
    return rows, data.get("context", {})


def process_rows(path):
    with open(path) as f:
        data = json.load(f)
    rows = []
    for figure in data["figures"].values():
        value, unit = figure["value"], figure["unit"]
        if value is None:
            shown = "-"
        elif unit == "/s":
            shown = "%.1f k/s" % (value / 1000)
        elif unit in ("", "B"):
            shown = "%d%s" % (value, " B" if unit == "B" else "")
        else:
            shown = "%.2f %s" % (value, unit)
        count = len(figure["samples"])
        rows.append((figure["label"], shown, "median of %d" % count if count > 1 else ""))
    return rows, data


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: summary.py MICRO.json PROCESS.json")
    micro, context = micro_rows(argv[1])
    process, run = process_rows(argv[2])
    width = max(len(row[0]) for row in micro + process)
    print("zelto-native benchmarks: %s cores, %s; load client %s" % (
        run["machine"]["cores"], run["machine"]["system"], run["client"]))
    if context.get("library_build_type") == "debug":
        print("(Google Benchmark itself was built for debugging; the code measured is optimised)")
    print()
    print("%-*s  %12s  %s" % (width, "micro-benchmark (median)", "time", "throughput"))
    for name, time_text, rate in micro:
        print("%-*s  %12s  %s" % (width, name, time_text, rate))
    print()
    print("%-*s  %12s" % (width, "whole process", "figure"))
    for label, shown, note in process:
        print(("%-*s  %12s  %s" % (width, label, shown, note)).rstrip())
    for failure in run.get("failures", []):
        print("FAILED " + failure)
    return 1 if run.get("failures") else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
