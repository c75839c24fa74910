#!/usr/bin/env python3
"""Medians of the benchmark's RESULT lines, per workload, against the targets."""

import statistics
import sys

runs = {}
for line in sys.stdin:
    if not line.startswith("RESULT "):
        continue
    fields = dict(item.split("=", 1) for item in line.split()[1:])
    runs.setdefault(fields.pop("workload"), []).append(fields)


def median(workload, key):
    values = [float(r[key]) for r in runs.get(workload, []) if key in r]
    return statistics.median(values) if values else None


def show(workload, key, fmt="%.2f"):
    value = median(workload, key)
    return "n/a" if value is None else fmt % value


ceiling = median("ceiling", "docs_per_s")
print()
print("Medians of %s" % ", ".join("%d %s runs" % (len(v), k) for k, v in runs.items()))
print("%-10s %9s %9s %9s %9s %9s %9s %9s" % ("workload", "intact", "docs/s", "p50 ms", "p99 ms", "RSS MB", "CPU s",
                                              "idle CPU"))
for w in ("burst", "burst-live", "steady", "idle"):
    if w not in runs:
        continue
    sent = show(w, "sent", "%.0f")
    intact = show(w, "intact", "%.0f")
    print("%-10s %9s %9s %9s %9s %9s %9s %9s" % (w, intact + "/" + sent, show(w, "docs_per_s", "%.0f"),
                                                show(w, "p50_ms"), show(w, "p99_ms"), show(w, "rss_mb", "%.1f"),
                                                show(w, "cpu_s", "%.3f"),
                                                show(w, "idle_cpu_s", "%.4f") if w == "idle" else ""))
if ceiling:
    print("ceiling   one thread, parse + compact + form encoding: %.0f docs/s (parse %s us, compact %s us, "
          "encode %s us per document)" % (ceiling, show("ceiling", "parse_us", "%.0f"),
                                           show("ceiling", "write_us", "%.0f"), show("ceiling", "encode_us", "%.0f")))
    # Each round measures the ceiling just before its burst, so the machine's
    # other load weighs on both alike: the ratio is taken round by round.
    pairs = list(zip(runs.get("ceiling", []), runs.get("burst", [])))
    ratios = [100 * float(b["docs_per_s"]) / float(c["docs_per_s"]) for c, b in pairs if float(c["docs_per_s"]) > 0]
    if ratios:
        print("burst / ceiling of the same round: median %.0f %% (%s)"
              % (statistics.median(ratios), ", ".join("%.0f" % r for r in ratios)))
    # What the burst's CPU per document allows with every core busy, against
    # the same ceiling: no scheduling can take the burst above it.
    bounds = [100 * float(b["cpu_bound_docs_per_s"]) / float(c["docs_per_s"]) for c, b in pairs
              if float(c["docs_per_s"]) > 0 and "cpu_bound_docs_per_s" in b]
    if bounds:
        print("burst CPU per document (bridge %s s: link %s, publisher %s, HTTP and other threads %s; stand-ins %s s) "
              "allows on %s cores at most: median %.0f %% of the ceiling (%s)"
              % (show("burst", "cpu_s", "%.2f"), show("burst", "link_cpu_s", "%.2f"), show("burst", "main_cpu_s", "%.2f"),
                 show("burst", "other_cpu_s", "%.2f"), show("burst", "standins_cpu_s", "%.2f"),
                 show("burst", "cores", "%.0f"), statistics.median(bounds), ", ".join("%.0f" % r for r in bounds)))
if "startup" in runs:
    print("start-up  window mapped after %s ms; idle with the window shown: %s CPU s in 10 s, peak RSS %s MB"
          % (show("startup", "startup_ms", "%.0f"), show("startup", "window_idle_cpu_s", "%.3f"),
             show("startup", "program_rss_mb", "%.1f")))

print()
print("Targets: burst >= 1000 docs/s and >= 75 % of the ceiling, none lost, RSS < 150 MB; steady p50 < 2 ms, "
      "p99 < 5 ms; idle < 0.05 CPU s in 10 s; start-up < 500 ms.")
