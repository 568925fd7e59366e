#!/usr/bin/env python3
"""Prints the benchmark table: each figure, its target, and whether it is met.
Usage: report.py PURE.json LINE.json [NETWORK.json]"""
import json
import sys

pure = json.load(open(sys.argv[1]))
line = json.load(open(sys.argv[2]))
bench = {b["name"]: b for b in pure["benchmarks"]}
col = line["collection"]
scan = line["scan"]
flood = line["flood_memory"]

r1 = bench["BM_Reception/1"]
r8 = bench["BM_Reception/8"]
ms1, ms8 = r1["real_time"], r8["real_time"]
mibs = r8["bytes_per_second"] / (1 << 20)
frames = [b for n, b in bench.items() if n.startswith("frame/")]
worst_ns = max(b["real_time"] for b in frames)
mean_ns = sum(b["real_time"] for b in frames) / len(frames)
worst_alloc = max(b["allocs_per_frame"] for b in frames)
heaviest = max(frames, key=lambda b: b["allocs_per_frame"])["name"].split("/")[1]

decoder = [b for n, b in bench.items() if n.startswith("BM_Decoder/")]
least_found = min(decoder, key=lambda b: b["replies_found_share"])

rows = [
    ("CPU while waiting", "%.2f %%" % (100 * line["cpu_while_waiting"]), "<= 1 %", line["cpu_while_waiting"] <= 0.01),
    ("Time-out accuracy (median)", "%.4f" % line["timeout_median"], "<= 1.01", line["timeout_median"] <= 1.01),
    ("Time-out accuracy (worst of 50)", "%.4f" % line["timeout_worst"], "<= 1.03", line["timeout_worst"] <= 1.03),
    ("Transaction overhead", "%.2f (%.0f us vs %.0f us)" % (line["transaction_overhead"], line["transaction_us"],
                                                           line["bare_loop_us"]), "<= 1.5",
     line["transaction_overhead"] <= 1.5),
    ("DTR sequence: round trip vs plain + guards", "%.2f (%.0f us vs %.0f us + 10 ms)" % (
        line["dtr_overhead"], line["dtr_round_trip_us"], line["plain_round_trip_us"]), "<= 1.2",
     line["dtr_overhead"] <= 1.2),
    ("Wire efficiency (%d deleting reads through the byte pacer), against the %d bytes carried at 9600 baud"
     % (line["records_collected"], line["wire_bytes"]),
     "%.4f (%.2f s vs %.2f s)" % (line["wire_efficiency"], line["wire_seconds"], line["wire_floor_seconds"]),
     "<= 1.03", line["wire_efficiency"] <= 1.03),
    ("Keeping collection (1000 records, 9600 baud, byte pacer), against its bytes carried",
     "%.4f (%.2f s vs %.2f s on the wire)" % (col["clean"]["ratio"], col["clean"]["seconds"],
                                              col["clean"]["wire_seconds"]),
     "<= 1.03", col["clean"]["ratio"] <= 1.03 and col["clean"]["complete"]),
    ("... with 5 %% of replies dropped, against the clean floor (worst of %d seeds)" % len(col["drop5"]["runs"]),
     "%.4f (%s)" % (col["drop5"]["worst_ratio"], ", ".join("%.3f" % d["ratio"] for d in col["drop5"]["runs"])),
     "<= 1.3, all records", col["drop5"]["worst_ratio"] <= 1.3 and col["drop5"]["complete"]),
    ("... with 5 %% of replies late (%d late frames)" % col["late5"]["late_frames"],
     "%.3f of the clean rate%s" % (col["late5"]["rate_vs_clean"], "" if col["late5"]["complete"] else ", NOT EXACT"),
     "report, all records", col["late5"]["complete"]),
    ("... with 5 %% of replies sent twice (%d repeats dropped)" % col["previous_reply5"]["repeats_dropped"],
     "%.3f of the clean rate%s" % (col["previous_reply5"]["rate_vs_clean"],
                                  "" if col["previous_reply5"]["complete"] else ", NOT EXACT"),
     "report, all records", col["previous_reply5"]["complete"]),
    ("Verified mode against plain keeping (%d extra exchanges)" % col["verified"]["verify_exchanges"],
     "%.3f x" % col["verified"]["cost_vs_keeping"], "report", col["verified"]["complete"]),
    ("Through 150 ms each way (%d records) against its floor" % col["slow_link"]["records"],
     "%.3f (%.1f s vs %.1f s: wire + 300 ms an exchange; latency learnt %.0f ms)" % (
         col["slow_link"]["efficiency"], col["slow_link"]["seconds"], col["slow_link"]["floor_seconds"],
         col["slow_link"]["latency_ms"]),
     ">= 0.9", col["slow_link"]["efficiency"] >= 0.9 and col["slow_link"]["complete"]),
    ("Scan, first pass: 33 addresses, 3 present, 9600 baud, byte pacer",
     "%.2f s, %d found, %d missed" % (scan["quick"]["seconds"], scan["quick"]["found"], scan["quick"]["missed"]),
     "<= 2.5 s, none missed", scan["quick"]["seconds"] <= 2.5 and scan["quick"]["found_all"]),
] + [
    ("... both passes with %.0f %% of replies %s (%d seeds): found / missed / not present, of %d present"
     % (100 * runs[0]["probability"], "dropped" if fault == "drop" else "late", len(runs), runs[0]["present"]),
     "%s (%d %s); %.1f s worst" % (", ".join("%d/%d/%d" % (d["found"], d["missed"], d["extra"]) for d in runs),
                                   sum(d["dropped" if fault == "drop" else "late"] for d in runs),
                                   "dropped" if fault == "drop" else "late", max(d["seconds"] for d in runs)),
     "none missed", all(d["found_all"] for d in runs))
    for fault, runs in ((f, [d for d in scan["faulty"] if d["fault"] == f]) for f in ("drop", "late"))
] + [
    ("Parser: 8 MiB / 1 MiB", "%.2f x" % (ms8 / ms1), "<= 8.5 x", ms8 / ms1 <= 8.5),
    ("Parser throughput", "%.0f MiB/s" % mibs, ">= 100 MiB/s", mibs >= 100),
] + [
    ("Reply decoder: %s" % b["name"].split("/")[1], "%.0f MiB/s" % (b["bytes_per_second"] / (1 << 20)), ">= 100 MiB/s",
     b["bytes_per_second"] / (1 << 20) >= 100) for b in decoder
] + [
    ("Reply decoder: embedded replies found", "%.1f %% (worst, %s)" % (100 * least_found["replies_found_share"],
                                                                       least_found["name"].split("/")[1]),
     "100 %", least_found["replies_found_share"] >= 1.0),
    ("Frame building", "%.0f ns mean, %.0f ns worst" % (mean_ns, worst_ns), "report", True),
    ("Heap allocations per frame", "%.1f worst (%s)" % (worst_alloc, heaviest), "<= 1 (the frame string)",
     worst_alloc <= 1.0),
    ("Host process memory (VmRSS, VmHWM) after %d MiB of garbage from a vorn-sim process (%d of %d asked answered)"
     % (flood["flood_mib"], flood["answered"], flood["asked"]),
     "+%d KiB, +%d KiB (%d, %d KiB)" % (flood["rss_growth_kib"], flood["hwm_growth_kib"], flood["rss_after_kib"],
                                          flood["hwm_after_kib"]),
     "<= 1024 KiB", flood["hwm_growth_kib"] <= 1024),
]
if len(sys.argv) > 3:
    net = json.load(open(sys.argv[3]))
    if "skipped" in net:
        rows.append(("Round trip through ser2net", "skipped: " + net["skipped"], "<= 1.2", False))
    else:
        for kind, name in (("raw", "raw TCP"), ("rfc2217", "RFC 2217")):
            ratio = net["ser2net_%s_ratio" % kind]
            rows.append(("Status round trip, ser2net %s" % name,
                         "%.3f (%.0f us vs %.0f us bare)" % (ratio, net["ser2net_%s_us" % kind],
                                                             net["ser2net_%s_bare_us" % kind]),
                         "<= 1.2", 0 < ratio <= 1.2))
    rows.append(("CPU while waiting, over TCP", "%.2f %%" % (100 * net["tcp_cpu_while_waiting"]), "<= 1 %",
                 net["tcp_cpu_while_waiting"] <= 0.01))
w = max(len(r[0]) for r in rows)
v = max(len(r[1]) for r in rows)
t = max(len(r[2]) for r in rows)
print("| %-*s | %-*s | %-*s | met |" % (w, "Figure", v, "Measured", t, "Target"))
print("|%s|%s|%s|-----|" % ("-" * (w + 2), "-" * (v + 2), "-" * (t + 2)))
for name, value, target, ok in rows:
    print("| %-*s | %-*s | %-*s | %-3s |" % (w, name, v, value, t, target, "yes" if ok else "NO"))
