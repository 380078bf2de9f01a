#!/usr/bin/env python3
"""End-to-end measurements of real nodes on loopback addresses.

  netbench.py convergence   line of 32 daemons: a new user routable end to end; a dead node's
                            users withdrawn everywhere; resident size of both programs
  netbench.py latency       PRIVMSG to a nick 1, 2 and 4 hops away, one message in flight
  netbench.py throughput    sustained PRIVMSG rate to a nick two hops away and to a channel
                            with members on 5 nodes: delivered, lost, duplicated
Each prints one JSON object on standard output; bench/run turns them into bench/results.md.
TOVRIN and QUELLAN name the programs; BENCH_SECONDS shortens the sustained runs (default 30).
"""
import json
import os
import random
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOVRIN = os.environ.get("TOVRIN", "build-bench/tovrin/tovrin")
QUELLAN = os.environ.get("QUELLAN", "build-bench/quellan/quellan")
# Small timers, as the end-to-end tests use: one advertisement a second, a neighbour is dead
# after 3 silent seconds, an unacknowledged datagram is resent after 1 second.
TIMERS = ["-a", "1", "-n", "3", "-r", "1"]
NEIGHBOR_TIMEOUT = 3.0
# Extra options of the chat servers, for instance "-v 1" to see why input was dropped.
QUELLAN_OPTIONS = os.environ.get("QUELLAN_OPTIONS", "").split()


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.005)
    raise RuntimeError("timed out waiting for " + what)


class Network:
    """Nodes 1..32 at most, node N on 127.0.0.N, each with its own configuration file listing
    its neighbours; each run its own block of 99 ports, picked from the process ID."""

    def __init__(self, links):
        self.links = links  # node -> list of neighbours
        # Below the kernel's ephemeral range, so that no outgoing connection takes one first.
        self.base = 11000 + (os.getpid() % 20) * 100
        self.dir = tempfile.mkdtemp(prefix="nimbrel-bench-")
        self.procs = {}  # (kind, node) -> Popen
        for node in links:
            with open(self.conf(node), "w") as f:
                for n in [node] + links[node]:
                    f.write("%d %s %d %d %d\n" % (n, self.host(n), self.routing(n), self.local(n),
                                                  self.irc(n)))

    def host(self, n):
        return "127.0.0.%d" % n

    def routing(self, n):
        return self.base + n

    def local(self, n):
        return self.base + 33 + n

    def irc(self, n):
        return self.base + 66 + n

    def conf(self, n):
        return os.path.join(self.dir, "%d.conf" % n)

    def start_tovrin(self, n):
        err = open(os.path.join(self.dir, "tovrin-%d.err" % n), "w")
        self.procs[("tovrin", n)] = subprocess.Popen(
            [TOVRIN, "-i", str(n), "-c", self.conf(n)] + TIMERS,
            stdout=subprocess.DEVNULL, stderr=err)

    def start_quellan(self, n):
        err = open(os.path.join(self.dir, "quellan-%d.err" % n), "w")
        self.procs[("quellan", n)] = subprocess.Popen(
            [QUELLAN, str(n), self.conf(n)] + QUELLAN_OPTIONS, stdout=subprocess.DEVNULL, stderr=err)

    def listening(self, host, port):
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            return False

    def start(self, chat=True):
        for n in self.links:
            self.start_tovrin(n)
        for n in self.links:
            wait_for(lambda: self.is_listening_tcp(self.host(n), self.local(n)), 10,
                     "tovrin %d" % n)
        if chat:
            for n in self.links:
                self.start_quellan(n)
            for n in self.links:
                wait_for(lambda: self.is_listening_tcp(self.host(n), self.irc(n)), 10,
                         "quellan %d" % n)

    def is_listening_tcp(self, host, port):
        # Read the kernel's table rather than connect: a probe connection would take a client
        # entry of the chat server or the reply slot of the daemon.
        want = "%s:%04X" % ("".join("%02X" % int(x) for x in reversed(host.split("."))), port)
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == want and fields[3] == "0A":
                    return True
        return False

    def kill(self, kind, n):
        p = self.procs.pop((kind, n))
        p.kill()
        p.wait()

    def rss_kib(self, kind):
        sizes = []
        for (k, _), p in self.procs.items():
            if k != kind:
                continue
            with open("/proc/%d/status" % p.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        sizes.append(int(line.split()[1]))
        return sizes

    def stderr_of(self, kind, n):
        with open(os.path.join(self.dir, "%s-%d.err" % (kind, n))) as f:
            return f.read()

    def close(self):
        for p in self.procs.values():
            p.kill()
        for p in self.procs.values():
            p.wait()
        self.procs.clear()
        subprocess.run(["rm", "-rf", self.dir])


def line_links(n):
    return {i: [j for j in (i - 1, i + 1) if 1 <= j <= n] for i in range(1, n + 1)}


class LineConn:
    """A TCP connection that speaks lines."""

    def __init__(self, host, port, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_line(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode(errors="replace")

    def lines_now(self):
        """Every complete line that has arrived, without waiting."""
        out = []
        while True:
            r, _, _ = select.select([self.sock], [], [], 0)
            if not r:
                break
            data = self.sock.recv(1 << 20)
            if not data:
                break
            self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            out.append(line.rstrip(b"\r").decode(errors="replace"))
        return out

    def close(self):
        self.sock.close()


def control(net, n):
    return LineConn(net.host(n), net.local(n), source=net.host(n))


def nexthop(conn, nick):
    conn.send("NEXTHOP " + nick)
    return conn.read_line()


# --- convergence ------------------------------------------------------------------------------


def convergence(rounds=20):
    size = 32
    net = Network(line_links(size))
    result = {}
    try:
        net.start(chat=False)
        ctl = {n: control(net, n) for n in net.links}
        # The line is whole when a user of node 1 is known at node 32.
        ctl[1].send("ADDUSER warmup")
        wait_for(lambda: (nexthop(ctl[size], "warmup") or "").startswith("OK "), 30,
                 "the line to converge")
        samples = []
        for i in range(rounds):
            nick = "new%d" % i
            start = time.perf_counter()
            ctl[1].send("ADDUSER " + nick)
            while not (nexthop(ctl[size], nick) or "").startswith("OK "):
                pass
            samples.append((time.perf_counter() - start) * 1000)
            ctl[1].read_line()  # the "OK" of the ADDUSER
            time.sleep(0.05)
        result["add_user_ms"] = {"p50": percentile(samples, 50), "min": min(samples),
                                 "max": max(samples), "rounds": rounds}
        # The node in the middle dies with its user; every other daemon must forget the user.
        victim = size // 2
        ctl[victim].send("ADDUSER victim")
        wait_for(lambda: all((nexthop(ctl[n], "victim") or "").startswith("OK ")
                             for n in net.links if n != victim), 30, "the victim to be known")
        ctl[victim].close()
        others = [n for n in net.links if n != victim]
        withdrawn = {}
        killed = time.perf_counter()
        net.kill("tovrin", victim)
        deadline = killed + 4 * NEIGHBOR_TIMEOUT + 10
        while len(withdrawn) < len(others) and time.perf_counter() < deadline:
            for n in others:
                if n not in withdrawn and nexthop(ctl[n], "victim") == "NONE":
                    withdrawn[n] = time.perf_counter() - killed
            time.sleep(0.0005)
        if len(withdrawn) < len(others):
            result["withdrawal"] = {"error": "%d daemons still know the user" %
                                    (len(others) - len(withdrawn))}
        else:
            last = max(withdrawn.values())
            first = min(withdrawn.values())
            result["withdrawal"] = {
                "all_withdrawn_s": last,
                "less_neighbor_timeout_ms": (last - NEIGHBOR_TIMEOUT) * 1000,
                "first_to_last_ms": (last - first) * 1000,
                "neighbor_timeout_s": NEIGHBOR_TIMEOUT,
            }
        for c in ctl.values():
            c.close()
    finally:
        net.close()
    return result


def memory():
    """Resident size of every program of a 32-node line with chat servers, a few users each."""
    size = 32
    net = Network(line_links(size))
    try:
        net.start(chat=True)
        clients = []
        for n in (1, size // 2, size):
            c = irc_client(net, n, "m%d" % n)
            c.send("JOIN #mem")
            clients.append(c)
        time.sleep(3)  # a few advertisement cycles, so that every table holds the network
        t = net.rss_kib("tovrin")
        q = net.rss_kib("quellan")
        for c in clients:
            c.close()
        return {"tovrin_rss_kib": {"min": min(t), "max": max(t), "mean": statistics.mean(t)},
                "quellan_rss_kib": {"min": min(q), "max": max(q), "mean": statistics.mean(q)},
                "nodes": size}
    finally:
        net.close()


# --- IRC clients ------------------------------------------------------------------------------


def irc_client(net, n, nick):
    c = LineConn(net.host(n), net.irc(n))
    c.send("NICK " + nick)
    c.send("USER %s host server :bench %s" % (nick, nick))
    # Registration ends with the message of the day; anything after it is traffic.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        line = c.read_line(1.0)
        if line is not None and (" 376 " in line or " 422 " in line):
            break
    return c


def wait_routes(net, nicks_at, nodes):
    """Waits until a PRIVMSG to each nick reaches it: the routes are in every table."""
    sender = irc_client(net, nodes[0], "probe")
    try:
        for nick, conn in nicks_at:
            def arrived():
                sender.send("PRIVMSG %s :probe" % nick)
                line = conn.read_line(0.3)
                return line is not None and "PRIVMSG" in line
            wait_for(arrived, 30, "a route to " + nick)
            time.sleep(0.3)
            conn.lines_now()
    finally:
        sender.close()


def latency(count=1000):
    size = 5
    net = Network(line_links(size))
    result = {}
    try:
        net.start(chat=True)
        targets = {1: 2, 2: 3, 4: 5}  # hops -> node of the receiver
        receivers = {h: irc_client(net, n, "r%d" % h) for h, n in targets.items()}
        wait_routes(net, [("r%d" % h, c) for h, c in receivers.items()], [1])
        sender = irc_client(net, 1, "sender")
        order = []
        for h in targets:
            order += [h] * count
        random.Random(8).shuffle(order)  # hop counts interleaved: noise hits them alike
        samples = {h: [] for h in targets}
        lost = {h: 0 for h in targets}
        for i, h in enumerate(order):
            text = "m%d" % i
            start = time.perf_counter()
            sender.send("PRIVMSG r%d :%s" % (h, text))
            while True:
                line = receivers[h].read_line(2.0)
                if line is None:
                    lost[h] += 1
                    break
                if line.endswith(":" + text):
                    samples[h].append((time.perf_counter() - start) * 1000)
                    break
        for h in targets:
            s = samples[h]
            result[str(h)] = {"p50_ms": percentile(s, 50), "p99_ms": percentile(s, 99),
                              "min_ms": min(s) if s else None, "messages": len(s),
                              "lost": lost[h]}
    finally:
        net.close()
    return result


# --- throughput -------------------------------------------------------------------------------


class Counter:
    """Counts the numbered messages that reach one receiver."""

    def __init__(self, conn):
        self.conn = conn
        self.seen = set()
        self.dups = 0

    def drain(self):
        for line in self.conn.lines_now():
            if "PRIVMSG" not in line:
                continue
            word = line.rsplit(":", 1)[-1].split(" ")[0]
            if not word.startswith("n"):
                continue
            try:
                k = int(word[1:])
            except ValueError:
                continue
            if k in self.seen:
                self.dups += 1
            else:
                self.seen.add(k)


def offer(sender, target, rate, seconds, counters, first, refused):
    """Sends `rate` numbered messages a second for `seconds`, in ticks of 1 ms, reading what
    arrives meanwhile; returns the numbers sent and the time taken to send them. Answers 401
    (the chat server's request queue was full, or no route) are counted in refused[0]."""
    sent = 0
    start = time.perf_counter()
    total = int(rate * seconds)
    pad = "x" * 20
    while sent < total:
        due = min(total, int((time.perf_counter() - start) * rate) + 1)
        if due > sent:
            burst = "".join("PRIVMSG %s :n%d %s\r\n" % (target, first + k, pad)
                            for k in range(sent, due))
            sender.send_raw(burst.encode())
            sent = due
        for c in counters:
            c.drain()
        refused[0] += sum(1 for line in sender.lines_now() if " 401 " in line)
        time.sleep(0.0005)
    return total, time.perf_counter() - start


def settle(counters, expected, quiet=2.0, limit=60.0):
    """Reads until every receiver has `expected` messages, or nothing new has arrived for
    `quiet` seconds: a message still missing then is lost, not late."""
    start = last_progress = time.monotonic()
    have = -1
    while time.monotonic() - last_progress < quiet and time.monotonic() - start < limit:
        for c in counters:
            c.drain()
        now_have = sum(len(c.seen) for c in counters)
        if now_have != have:
            have, last_progress = now_have, time.monotonic()
        if all(len(c.seen) >= expected for c in counters):
            break
        time.sleep(0.01)
    for c in counters:
        c.drain()


def measure(net, sender, target, counters, rate, seconds, first):
    for c in counters:
        c.seen.clear()
        c.dups = 0
    refused = [0]
    total, took = offer(sender, target, rate, seconds, counters, first, refused)
    settle(counters, total)
    refused[0] += sum(1 for line in sender.lines_now() if " 401 " in line)
    delivered = [len([k for k in c.seen if first <= k < first + total]) for c in counters]
    return {
        "offered_per_s": rate,
        "seconds": round(took, 2),
        "sent": total,
        "delivered": sum(delivered),
        "expected": total * len(counters),
        "lost": total * len(counters) - sum(delivered),
        "duplicated": sum(c.dups for c in counters),
        "refused_401": refused[0],
        "delivered_per_s": round(sum(delivered) / max(took, 1e-9), 1),
    }


def failure_lines(net, nodes):
    return sum(net.stderr_of("quellan", n).count("forward to node") for n in nodes)


def throughput_case(net, nodes, sender_node, target, counters, seconds):
    """Rates doubled from 250 a second in short steps until messages are lost; then the
    highest rate without loss sustained for `seconds`."""
    sender = irc_client(net, sender_node, "tsender")
    steps = []
    first = 1
    rate = 250
    best = None
    try:
        while rate <= 64000:
            r = measure(net, sender, target, counters, rate, 2.0, first)
            r["forward_failures_on_stderr"] = failure_lines(net, nodes)
            steps.append(r)
            first += r["sent"]
            if r["lost"] > 0 or r["duplicated"] > 0 or r["delivered_per_s"] < 0.9 * rate * len(
                    counters):
                break
            best = rate
            rate *= 2
        # A rate kept for 2 s need not hold for 30: every forward leaves a port in TIME_WAIT
        # for 60 s, and what piles up costs every later connect. Halved until a run is clean.
        sustained = []
        clean = None
        rate = best
        while rate is not None and rate >= 250 and len(sustained) < 3:
            r = measure(net, sender, target, counters, rate, seconds, first)
            r["forward_failures_on_stderr"] = failure_lines(net, nodes)
            sustained.append(r)
            first += r["sent"]
            if r["lost"] == 0 and r["duplicated"] == 0:
                clean = rate
                break
            rate //= 2
    finally:
        sender.close()
    return {"steps": steps, "highest_step_without_loss": best, "sustained": sustained,
            "highest_rate_without_loss": clean}


def throughput():
    seconds = float(os.environ.get("BENCH_SECONDS", "30"))
    result = {}
    net = Network(line_links(3))
    try:
        net.start(chat=True)
        receiver = irc_client(net, 3, "target")
        wait_routes(net, [("target", receiver)], [1])
        result["nick_2_hops"] = throughput_case(net, [1, 2, 3], 1, "target",
                                                [Counter(receiver)], seconds)
        # A forward that cannot be made names itself on standard error: the next hop's chat
        # server is gone, the daemons still route through it.
        net.kill("quellan", 2)
        sender = irc_client(net, 1, "fsender")
        before = failure_lines(net, [1])
        for k in range(5):
            sender.send("PRIVMSG target :lost%d" % k)
        wait_for(lambda: failure_lines(net, [1]) >= before + 5, 10, "failures on stderr")
        result["failed_forward_reported"] = failure_lines(net, [1]) - before
        sender.close()
    finally:
        net.close()

    # A channel with members on 5 nodes of a line; the sender on node 1 is not a member.
    net = Network(line_links(5))
    try:
        net.start(chat=True)
        members = []
        for n in range(1, 6):
            c = irc_client(net, n, "mem%d" % n)
            c.send("JOIN #bench")
            members.append(c)
        time.sleep(0.2)
        for c in members:
            c.lines_now()
        counters = [Counter(c) for c in members]
        probe = irc_client(net, 1, "cprobe")

        def all_reached():
            probe.send("PRIVMSG #bench :n0")
            time.sleep(0.2)
            for c in counters:
                c.drain()
            ok = all(0 in c.seen for c in counters)
            for c in counters:
                c.seen.clear()
            return ok
        wait_for(all_reached, 30, "the channel to reach every node")
        probe.close()
        result["channel_5_nodes"] = throughput_case(net, list(range(1, 6)), 1, "#bench", counters,
                                                    seconds)
    finally:
        net.close()
    return result


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "convergence":
        out = convergence()
    elif what == "memory":
        out = memory()
    elif what == "latency":
        out = latency(int(os.environ.get("BENCH_MESSAGES", "1000")))
    elif what == "throughput":
        out = throughput()
    else:
        sys.exit(__doc__)
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
