#!/usr/bin/env python3
"""Turns the measurements of bench/run into bench/results.md and the data of the latency plot.
  report.py RESULTS_DIR RESULTS_MD LATENCY_DAT"""
import datetime
import glob
import json
import os
import platform
import subprocess
import sys

# Figures of a production network measured on this kind of machine, quoted for scale: running
# it side by side is not done here.
REFERENCE_2HOP_P50_MS = 0.13
REFERENCE_RATE = "200,000 to 300,000"


def load(directory, name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def ms(value):
    return "-" if value is None else "%.3f" % value


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    cores = os.cpu_count()
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    load = open("/proc/loadavg").read().split()[:3]
    return "%s, %d cores, %.1f GiB, Linux %s; load average at the end %s" % (
        cpu, cores, mem_kib / 1048576, platform.release(), " ".join(load))


def commit():
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def micro(directory, lines):
    for path in sorted(glob.glob(os.path.join(directory, "*_bench.json"))):
        with open(path) as f:
            data = json.load(f)
        lines.append("### %s" % os.path.basename(path)[:-5])
        lines.append("")
        lines.append("| benchmark | time per iteration | CPU per iteration | other |")
        lines.append("|---|---|---|---|")
        for b in data.get("benchmarks", []):
            extra = []
            if "bytes_per_second" in b:
                extra.append("%.0f MB/s" % (b["bytes_per_second"] / 1e6))
            for key in ("lines",):
                if key in b:
                    extra.append("%.2f M %s/s" % (b[key] / 1e6, key))
            if b.get("error_occurred"):
                extra.append("error: " + b.get("error_message", ""))
            lines.append("| %s | %.0f %s | %.0f %s | %s |" % (
                b["name"], b["real_time"], b["time_unit"], b["cpu_time"], b["time_unit"],
                ", ".join(extra)))
        lines.append("")


def main():
    directory, md, dat = sys.argv[1:4]
    lines = ["# Benchmark results", ""]
    lines.append("- Machine: " + machine())
    lines.append("- Date: " + datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M UTC"))
    lines.append("- Commit: " + commit())
    lines.append("- Made by `bench/run` (Release build in build-bench/). Every node runs on "
                 "this one machine, on loopback addresses; the daemons run with `-a 1 -n 3 -r 1`.")
    lines.append("")

    lines.append("## Micro-benchmarks")
    lines.append("")
    micro(directory, lines)

    conv = load(directory, "convergence.json")
    lines.append("## Convergence: a line of 32 daemons (127.0.0.1 to 127.0.0.32)")
    lines.append("")
    if conv:
        a = conv["add_user_ms"]
        lines.append("| measure | p50 | min | max | goal |")
        lines.append("|---|---|---|---|---|")
        lines.append("| ADDUSER at node 1 until NEXTHOP at node 32 answers OK (31 hops, %d "
                     "rounds) | %s ms | %s ms | %s ms | under 10 ms |" % (
                         a["rounds"], ms(a["p50"]), ms(a["min"]), ms(a["max"])))
        w = conv["withdrawal"]
        if "error" in w:
            lines.append("| withdrawal after a kill | %s | | | |" % w["error"])
        else:
            lines.append("| node 16 killed until all 31 others answer NONE for its user, less "
                         "neighbor_timeout (%.0f s) | %s ms | | | |" % (
                             w["neighbor_timeout_s"], ms(w["less_neighbor_timeout_ms"])))
            lines.append("| first daemon to last daemon to withdraw the user (the dead-node "
                         "notice crossing the line) | %s ms | | | |" % ms(w["first_to_last_ms"]))
        lines.append("")
        lines.append("Timers count whole seconds: a neighbour is declared dead at the first "
                     "second boundary at which it has been silent for neighbor_timeout seconds, "
                     "so the time from the kill to withdrawal lies anywhere from one second "
                     "less to one second more than neighbor_timeout; the spread from the first "
                     "to the last daemon is the part that the flooding costs.")
        lines.append("")

    mem = load(directory, "memory.json")
    if mem:
        lines.append("## Memory: resident size in a %d-node line with chat servers" % mem["nodes"])
        lines.append("")
        lines.append("| program | min | mean | max |")
        lines.append("|---|---|---|---|")
        for prog in ("tovrin", "quellan"):
            r = mem[prog + "_rss_kib"]
            lines.append("| %s | %d KiB | %.0f KiB | %d KiB |" % (prog, r["min"], r["mean"],
                                                               r["max"]))
        lines.append("")

    lat = load(directory, "latency.json")
    if lat:
        lines.append("## Message latency: PRIVMSG from a client to a nick 1, 2 and 4 hops away")
        lines.append("")
        lines.append("One message in flight at a time, from the client's send until the "
                     "receiving client has the line; hop counts interleaved in one run.")
        lines.append("")
        lines.append("| hops | messages | lost | p50 | p99 | min |")
        lines.append("|---|---|---|---|---|---|")
        with open(dat, "w") as f:
            for h in sorted(lat, key=int):
                r = lat[h]
                lines.append("| %s | %d | %d | %s ms | %s ms | %s ms |" % (
                    h, r["messages"], r["lost"], ms(r["p50_ms"]), ms(r["p99_ms"]),
                    ms(r["min_ms"])))
                f.write("%s %f %f\n" % (h, r["p50_ms"], r["p99_ms"]))
        two = lat.get("2", {}).get("p50_ms")
        if two:
            lines.append("")
            lines.append("At 2 hops: p50 %.3f ms against %.2f ms quoted for an ngIRCd line "
                         "(ratio %.1f); the peer was not run here." % (
                             two, REFERENCE_2HOP_P50_MS, two / REFERENCE_2HOP_P50_MS))
        lines.append("")
        lines.append("![latency](latency.png)")
        lines.append("")

    cr = load(directory, "connect_rate.json")
    tp = load(directory, "throughput.json")
    if cr or tp:
        lines.append("## Throughput")
        lines.append("")
    if cr:
        lines.append("One process, connect + one line + close, as fast as it can, to a listener "
                     "in another process: **%.0f connections/s** (%d made in %.1f s, %d failed)."
                     % (cr["per_second"], cr["connections"], cr["seconds"], cr["failed"]))
        lines.append("")
    nr = load(directory, "connect_rate_no_reuse.json")
    if nr:
        lines.append("The same with TIME_WAIT ports not reused (`tcp_tw_reuse=0`, as between two "
                     "machines) and 1000 ephemeral ports, in a network namespace: %d connections "
                     "made, then %d connects failed (%s) in %.1f s. The ports came back only as "
                     "TIME_WAIT ended (60 s): a sustained rate of ports / 60 s, about 470 "
                     "connections/s with the default 28,232 ports, per pair of addresses and "
                     "destination port." % (nr["connections"], nr["failed"], ", ".join(
                         k for k in nr if k not in ("connections", "seconds", "per_second",
                                                    "failed")) or "-", nr["seconds"]))
        lines.append("")
    if tp:
        for case, title in (("nick_2_hops", "to a nick two hops away (line of 3 nodes)"),
                            ("channel_5_nodes", "to a channel with a member on each node of a "
                             "line of 5 (sender on node 1, not a member)")):
            c = tp.get(case)
            if not c:
                continue
            lines.append("### Messages %s" % title)
            lines.append("")
            lines.append("Rates doubled in steps of 2 s until messages were lost or the rate "
                         "was not kept; then the highest clean rate sustained, halved until a "
                         "sustained run is clean (at most three). Deliveries count once per "
                         "receiver; a refused message (401 to the sender: the chat server's "
                         "512 requests awaiting the daemon were all taken) is lost for every "
                         "receiver behind it.")
            lines.append("")
            lines.append("| run | offered msg/s | seconds | sent | delivered | lost | duplicated "
                         "| refused (401) | delivered/s | failed forwards on stderr |")
            lines.append("|---|---|---|---|---|---|---|---|---|---|")
            rows = [("step", s) for s in c["steps"]]
            rows += [("**sustained**", s) for s in c.get("sustained") or []]
            for label, s in rows:
                lines.append("| %s | %d | %.1f | %d | %d | %d | %d | %d | %.0f | %d |" % (
                    label, s["offered_per_s"], s["seconds"], s["sent"], s["delivered"],
                    s["lost"], s["duplicated"], s.get("refused_401", 0), s["delivered_per_s"],
                    s["forward_failures_on_stderr"]))
            lines.append("")
            lines.append("Highest rate without loss: %s messages/s in the 2 s steps, %s "
                         "messages/s sustained." % (c.get("highest_step_without_loss"),
                                                    c["highest_rate_without_loss"]))
            lines.append("")
        if "failed_forward_reported" in tp:
            lines.append("A forward to a chat server that is gone: %d lines \"forward to node "
                         "... failed\" on standard error for 5 messages sent." %
                         tp["failed_forward_reported"])
            lines.append("")
        lines.append("For scale: an ngIRCd line, whose servers keep their links open, is quoted "
                     "at %s messages/s across two hops; not run here." % REFERENCE_RATE)
        lines.append("")

    idle = os.path.join(directory, "idle-cpu.txt")
    if os.path.exists(idle):
        lines.append("## Idle CPU (goal: under 1% of a core each)")
        lines.append("")
        lines.append("```")
        lines.append(open(idle).read().strip())
        lines.append("```")
        lines.append("")

    with open(md, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
