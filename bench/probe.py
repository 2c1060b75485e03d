#!/usr/bin/env python3
"""Helpers of run.sh.

  probe.py idle PID PORT COUNT     hold COUNT idle keep-alive connections to 127.0.0.1:PORT and
                                   report the server's RSS per connection and the latency of one
                                   request on an extra connection while they are open
  probe.py startup N -- CMD...     start CMD N times; time until "Starting server at" on stdout
  probe.py table RESULTS           print the table from the per-round results file of run.sh, then
                                   each bound it names
"""
import os
import socket
import statistics
import subprocess
import sys
import time

REQUEST = b"GET /from/you HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def open_sockets(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed while listing
    return count


def one_request(port):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(REQUEST)
    data = b""
    while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    elapsed = time.perf_counter() - t0
    s.close()
    if b'"success":true' not in data:
        raise RuntimeError(f"unexpected answer: {data[:200]!r}")
    return elapsed


def read_answer(s):
    data = b""
    while b'"data":null}' not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError(f"connection closed after {data[:200]!r}")
        data += chunk
    return data


def idle(pid, port, count):
    pid, port, count = int(pid), int(port), int(count)
    warm = [one_request(port) for _ in range(5)]
    # The server closes the warm-up connections when it reads their end; one
    # still open would be counted in the base and missing from the held ones.
    time.sleep(0.5)
    base_rss = status_kb(pid, "VmRSS")
    base_socks = open_sockets(pid)
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    # One request on each makes them keep-alive connections parked between requests.
    for s in conns:
        s.sendall(REQUEST)
    for s in conns:
        read_answer(s)
    time.sleep(1.0)
    held = open_sockets(pid) - base_socks
    rss = status_kb(pid, "VmRSS")
    latency = statistics.median(one_request(port) for _ in range(5))
    held_after = open_sockets(pid) - base_socks
    print(f"keep-alive connections opened: {count}; held by the server 1 s after their request: {held}, "
          f"after the probe: {held_after}")
    print(f"server RSS: {base_rss} kB before, {rss} kB with them open: "
          f"{(rss - base_rss) * 1024 / max(held, 1):.0f} bytes per held connection; "
          f"peak {status_kb(pid, 'VmHWM')} kB")
    print(f"new request on an extra connection (connect + GET /from/you, median of 5): "
          f"{latency * 1e3:.2f} ms with them open; {statistics.median(warm) * 1e3:.2f} ms before")
    for s in conns:
        s.close()


def startup(n, cmd):
    times = []
    for _ in range(int(n)):
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = p.stdout.readline()
        elapsed = time.perf_counter() - t0
        p.terminate()
        p.wait()
        if not line.startswith(b"Starting server at"):
            raise RuntimeError(f"unexpected first line: {line!r}")
        times.append(elapsed)
    print(f"start-up to 'Starting server at' (NonBlock true, median of {n}): {statistics.median(times) * 1e3:.1f} ms "
          f"(min {min(times) * 1e3:.1f}, max {max(times) * 1e3:.1f})")


# The database's CPU microseconds per statement, round by round, per target.
db_cpu = {}


def read_results(path):
    """RESULTS has tab-separated lines: "round TARGET CEILING rps p50_us p99_us cpu_us bad",
    "rss TARGET kB", "bound ROUTE LIGHT CLIENT", "dbbound ROUTE DATABASE", "cost ROUTE BASE" and "dbcpu TARGET us statements"
    (the database's CPU and statements over one round); CEILING names the target a row is compared with
    ("-" for none)."""
    rounds, ceiling, rss, order, bounds = {}, {}, {}, [], []
    global db_cpu
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "dbcpu":
                db_cpu.setdefault(fields[1], []).append(int(fields[2]) / int(fields[3]))
                continue
            if fields[0] == "rss":
                rss[fields[1]] = max(rss.get(fields[1], 0), int(fields[2]))
                continue
            if fields[0] in ("bound", "dbbound", "cost"):
                bounds.append(fields)
                continue
            target = fields[1]
            if target not in rounds:
                rounds[target] = []
                order.append(target)
            ceiling[target] = fields[2]
            rounds[target].append([float(x) for x in fields[3:]])
    med = {t: [statistics.median(col) for col in zip(*rounds[t])] for t in order}
    return rounds, ceiling, rss, order, med, bounds


def table(path):
    rounds, ceiling, rss, order, med, bounds = read_results(path)
    head = (f"{'target':<56}{'req/s':>9}{'p50 ms':>8}{'p99 ms':>8}{'CPU us/req':>11}{'peak RSS MB':>12}"
            f"{'vs nginx':>9}{'CPU vs':>7}{'rounds':>7}{'bad':>5}")
    print(head)
    print("-" * len(head))
    for t in order:
        rps, p50, p99, cpu, bad = med[t]
        ratio = f"{rps / med[ceiling[t]][0]:.2f}" if ceiling[t] in med else ""
        cpu_ratio = f"{cpu / med[ceiling[t]][3]:.2f}" if ceiling[t] in med else ""
        # Rows without latencies (the gRPC client's own cost) leave them blank.
        lat = f"{p50 / 1e3:>8.2f}{p99 / 1e3:>8.2f}" if p99 > 0 else f"{'':>16}"
        print(f"{t:<56}{rps:>9.0f}{lat}{cpu:>11.1f}"
              f"{rss.get(t, 0) / 1024:>12.1f}{ratio:>9}{cpu_ratio:>7}{len(rounds[t]):>7}"
              f"{int(max(r[4] for r in rounds[t])):>5}")
    for kind, *names in bounds:
        if kind == "bound":
            print_bound(rounds, med, *names)
        elif kind == "cost":
            print_cost(rounds, med, *names)
        else:
            print_db_bound(rounds, med, *names)


def by_round(ratios):
    """The ratios of the rounds that ran side by side: each uses figures of the same minutes."""
    return (f"round by round {', '.join(f'{r:.2f}' for r in ratios)} "
            f"(median {statistics.median(ratios):.2f})")


def print_bound(rounds, med, route, light, client):
    """A route's CPU per request against 2 x LIGHT's (the HTTP side) + CLIENT's (the call)."""
    cpu, light_cpu, client_cpu = med[route][3], med[light][3], med[client][3]
    limit = 2 * light_cpu + client_cpu
    ratios = [r[3] / (2 * l[3] + c[3]) for r, l, c in zip(rounds[route], rounds[light], rounds[client])]
    print(f"{route}: {cpu:.1f} us/req against 2 x {light_cpu:.1f} + {client_cpu:.1f} = {limit:.1f} "
          f"({cpu / limit:.2f} of the bound); {by_round(ratios)}")


def print_cost(rounds, med, route, base):
    """How many fewer requests a second ROUTE serves than BASE, the same route without some work."""
    rps, base_rps = med[route][0], med[base][0]
    losses = [1 - r[0] / b[0] for r, b in zip(rounds[route], rounds[base])]
    print(f"{route}: {rps:.0f} req/s against {base_rps:.0f} ({100 * (1 - rps / base_rps):.1f}% fewer); "
          f"round by round {', '.join(f'{100 * x:.1f}%' for x in losses)} fewer "
          f"(median {100 * statistics.median(losses):.1f}%)")


def print_db_bound(rounds, med, route, database):
    """A route's rate against the database ceiling's statements per second."""
    rps, sps = med[route][0], med[database][0]
    ratios = [r[0] / d[0] for r, d in zip(rounds[route], rounds[database])]
    print(f"{route}: {rps:.0f} req/s against the database ceiling's {sps:.0f} statements/s "
          f"({rps / sps:.2f} of it); {by_round(ratios)}")
    if route in db_cpu and database in db_cpu:
        ours, theirs = db_cpu[route], db_cpu[database]
        ratios = [a / b for a, b in zip(ours, theirs)]
        print(f"database CPU per statement: {statistics.median(ours):.1f} us behind {route}, "
              f"{statistics.median(theirs):.1f} us behind dbceiling "
              f"({statistics.median(ours) / statistics.median(theirs):.2f} of it; target within 1.05); "
              f"{by_round(ratios)}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd = sys.argv[1]
    if cmd == "idle" and len(sys.argv) == 5:
        idle(*sys.argv[2:])
    elif cmd == "startup" and len(sys.argv) > 4 and sys.argv[3] == "--":
        startup(sys.argv[2], sys.argv[4:])
    elif cmd == "table" and len(sys.argv) == 3:
        table(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
