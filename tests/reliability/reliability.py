#!/usr/bin/env python3
"""Failure and hostile-input scenarios against the real service binary.

Started by run.sh, which provides a running MariaDB (with the schema and seed
rows) and the paths below through the environment. Every scenario starts its
own service (and peer where needed) on fresh loopback ports inside WORK,
prints one figure line, and records failed checks; the exit status is 1 when
any check failed.
"""
import gzip
import http.client
import json
import multiprocessing
import os
import pwd
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import zlib

WORK = os.environ["REL_WORK"]
BUILD = os.environ["REL_BUILD"]
MYSQL_PORT = int(os.environ["REL_MYSQL_PORT"])
MYSQL_DIR = os.environ["REL_MYSQL_DIR"]
LONG = os.environ.get("REL_LONG") == "1"
SOAK_SECONDS = int(os.environ.get("REL_SOAK_SECONDS", "1800"))
IDLE_CONNS = int(os.environ.get("REL_IDLE_CONNECTIONS", "10000"))

SERVICE = os.path.join(BUILD, "cmd/action/api/action")
PEER = os.path.join(BUILD, "tools/actionpeer/actionpeer")

FAILURES = []
STARTED = []  # every process started here, stopped at exit
SERVICE_PIDS = []  # services running now; their threads are dumped at the first hang
DUMPED = threading.Event()


def dump_stacks(why):
    """Once per run: the threads of every running service, next to the work
    folder (which is removed at exit), so that a hang leaves evidence."""
    if DUMPED.is_set() or not shutil.which("gdb"):
        return
    DUMPED.set()
    for pid in list(SERVICE_PIDS):
        path = f"{WORK}-stacks-{pid}.txt"
        with open(path, "w") as f:
            f.write(f"{why}\n")
            f.flush()
            subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"], stdout=f,
                           stderr=subprocess.STDOUT, timeout=60)
        print(f"  threads of service {pid} written to {path}", flush=True)


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print(f"  FAIL: {what}", flush=True)
    return ok


def figure(name, **values):
    parts = " ".join(f"{k}={v}" for k, v in values.items())
    print(f"FIGURE {name}: {parts}", flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def ms(seconds):
    return f"{seconds * 1000:.1f}ms"


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# ---------------------------------------------------------------- processes


class Proc:
    """A child process with its output in files under a folder of WORK."""

    def __init__(self, name, argv, folder):
        os.makedirs(folder, exist_ok=True)
        self.name = name
        self.folder = folder
        self.out_path = os.path.join(folder, f"{name}.stdout")
        self.err_path = os.path.join(folder, f"{name}.stderr")
        self.out = open(self.out_path, "ab")
        self.err = open(self.err_path, "ab")
        self.p = subprocess.Popen(argv, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        STARTED.append(self)

    @property
    def pid(self):
        return self.p.pid

    def alive(self):
        return self.p.poll() is None

    def wait_output(self, text, timeout=15.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.out_path, "rb") as f:
                if text.encode() in f.read():
                    return True
            if not self.alive():
                return False
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.alive():
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        if self in STARTED:
            STARTED.remove(self)
        if self.pid in SERVICE_PIDS:
            SERVICE_PIDS.remove(self.pid)
        self.out.close()
        self.err.close()
        return self.p.returncode


def start_peer(folder, port, delay_ms=0, db="action"):
    argv = [PEER, "--listen", f"127.0.0.1:{port}", "--mysql-host", "127.0.0.1", "--mysql-port", str(MYSQL_PORT),
            "--mysql-user", "root", "--mysql-db", db]
    if delay_ms:
        argv += ["--delay-ms", str(delay_ms)]
    p = Proc("peer", argv, folder)
    if not p.wait_output("actionpeer listening on"):
        raise RuntimeError(f"actionpeer did not start, see {p.err_path}")
    return p


def service_yaml(port, peer_port, extra="", mysql_dsn=None, rpc=None, timeout=2000, log=None):
    dsn = mysql_dsn or f"root:@tcp(127.0.0.1:{MYSQL_PORT})/action?charset=utf8mb4"
    rpc = rpc or f"  Endpoints:\n    - 127.0.0.1:{peer_port}\n  NonBlock: true\n"
    log = log or "Log:\n  Mode: console\n  Stat: false\n"
    return (f"Name: action-api\nHost: 127.0.0.1\nPort: {port}\nMode: dev\nTimeout: {timeout}\n{log}"
            f"Mysql:\n  DataSource: {dsn}\nCacheRedis: []\n"
            f"Auth:\n  AccessSecret: reliability\n  AccessExpire: 3600\n  TovuTokenExpire: 3600\n"
            f"ActionRpc:\n{rpc}{extra}")


def start_service(folder, yaml_text, name="action", expect_start=True):
    os.makedirs(folder, exist_ok=True)
    conf = os.path.join(folder, f"{name}.yaml")
    with open(conf, "w") as f:
        f.write(yaml_text)
    p = Proc(name, [SERVICE, "-f", conf], folder)
    SERVICE_PIDS.append(p.pid)
    port = int(re.search(r"^Port: (\d+)$", yaml_text, re.M).group(1))
    if expect_start and not (p.wait_output("Starting server at") and wait_port(port)):
        raise RuntimeError(f"service did not start, see {p.err_path} / {p.out_path}")
    return p


def etcdctl(client_port, *args):
    return subprocess.run(["etcdctl", f"--endpoints=127.0.0.1:{client_port}", *args],
                          env=dict(os.environ, ETCDCTL_API="3"), capture_output=True, text=True)


def start_etcd(folder, client_port, peer_port):
    """etcd on the data folder under `folder` (kept across restarts); returns
    once it answers."""
    p = Proc("etcd", ["etcd", "--name", "t", "--data-dir", f"{folder}/data", "--logger=zap",
                      f"--log-outputs={folder}/log", "--listen-client-urls", f"http://127.0.0.1:{client_port}",
                      "--advertise-client-urls", f"http://127.0.0.1:{client_port}",
                      "--listen-peer-urls", f"http://127.0.0.1:{peer_port}",
                      "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer_port}",
                      "--initial-cluster", f"t=http://127.0.0.1:{peer_port}"], folder)
    for _ in range(100):
        if etcdctl(client_port, "endpoint", "health").returncode == 0:
            return p
        if not p.alive():
            break
        time.sleep(0.1)
    raise RuntimeError(f"etcd did not start, see {folder}/log")


def mysql_up():
    r = subprocess.run(["mariadb", "--no-defaults", "--protocol=TCP", "-h127.0.0.1", f"-P{MYSQL_PORT}", "-uroot",
                        "-e", "SELECT 1"], capture_output=True)
    return r.returncode == 0


def mysql_pid():
    with open(os.path.join(MYSQL_DIR, "mariadbd.pid")) as f:
        return int(f.read().strip())


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # Until its parent reaps it, a killed process shows as a zombie.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return not f.read().split(") ")[1].startswith("Z")
    except FileNotFoundError:
        return False


def kill_mysql():
    pid = mysql_pid()
    os.kill(pid, signal.SIGKILL)
    for _ in range(200):
        if not process_alive(pid):
            break
        time.sleep(0.05)
    # A leader thread shows as a zombie while its other threads still finish
    # their exit: the server is down for clients once its port refuses.
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", MYSQL_PORT), timeout=0.5).close()
        except OSError:
            break
        time.sleep(0.02)


def start_mysql():
    """Starts mariadbd again on the same data folder and port, unless the
    recorded server still runs: a busy server that once did not answer the
    check must not get a second one on its files, which would fail and leave
    its own pid in the file."""
    if process_alive(mysql_pid()):
        return wait_mysql_up()
    argv = ["mariadbd", "--no-defaults", f"--user={pwd.getpwuid(os.getuid()).pw_name}", f"--datadir={MYSQL_DIR}/data",
            f"--socket={MYSQL_DIR}/sock", f"--pid-file={MYSQL_DIR}/pid", "--bind-address=127.0.0.1",
            f"--port={MYSQL_PORT}", "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=64M",
            f"--log-error={MYSQL_DIR}/err"]
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    with open(os.path.join(MYSQL_DIR, "mariadbd.pid"), "w") as f:
        f.write(str(p.pid))
    return wait_mysql_up()


def wait_mysql_up(seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if mysql_up():
            return True
        time.sleep(0.1)
    return False


# ---------------------------------------------------------------- HTTP clients


def raw_request(method, path, body=None, headers=None):
    head = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    extra = dict(headers or {})
    if body is not None:
        extra.setdefault("Content-Type", "application/json")
        extra["Content-Length"] = str(len(body))
    head += [f"{k}: {v}" for k, v in extra.items()]
    data = ("\r\n".join(head) + "\r\n\r\n").encode()
    return data + (body if body is not None else b"")


def read_response(sock, deadline):
    """Reads one HTTP/1.1 response; returns (status, headers, body) or None
    when the peer closed first. Raises socket.timeout past the deadline."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return status, headers, rest[:length]


class Client:
    """One keep-alive connection that reconnects when the server closes it."""

    def __init__(self, port, timeout=10.0):
        self.port = port
        self.timeout = timeout
        self.sock = None
        self.sent = 0.0  # when the last request was fully written

    def call(self, method, path, body=None, headers=None):
        """Returns (status, body, seconds). status None: connection closed
        without an answer; 'refused': connection refused."""
        fresh = self.sock is None
        t0 = time.monotonic()
        self.sent = t0
        if fresh:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
            except ConnectionRefusedError:
                return "refused", b"", time.monotonic() - t0
        try:
            self.sock.sendall(raw_request(method, path, body, headers))
            self.sent = time.monotonic()
            got = read_response(self.sock, t0 + self.timeout)
        except socket.timeout:
            self.close()
            dump_stacks(f"no answer to {method} {path} within {self.timeout}s")
            return "hang", b"", time.monotonic() - t0
        except OSError:
            got = None
        elapsed = time.monotonic() - t0
        if got is None:
            self.close()
            return None, b"", elapsed
        status, headers_in, data = got
        if headers_in.get("connection", "").lower() == "close":
            self.close()
        return status, data, elapsed

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


def is_envelope(data):
    try:
        doc = json.loads(data)
    except ValueError:
        return None
    if isinstance(doc, dict) and set(doc) == {"success", "code", "msg", "data"}:
        return doc
    return None


def chain_answer_ok(status, data):
    """An answer the service may legitimately give under failure: the
    envelope with HTTP 200, or a rejection of the request chain."""
    if status == 200:
        return is_envelope(data) is not None
    if status == 503:
        return data in (b"", b"Request Timeout")
    return False


class Load:
    """Threads that call one route in a loop and record every outcome with
    its start time."""

    def __init__(self, port, method, path, body, threads, timeout=10.0):
        self.records = []  # (written, status, seconds, data)
        self.lock = threading.Lock()
        self.stop_flag = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(port, method, path, body, timeout), daemon=True)
                        for _ in range(threads)]

    def _run(self, port, method, path, body, timeout):
        c = Client(port, timeout)
        while not self.stop_flag.is_set():
            status, data, elapsed = c.call(method, path, body)
            with self.lock:
                self.records.append((c.sent, status, elapsed, data))
            if status in ("refused", None, "hang"):
                time.sleep(0.01)
        c.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        for t in self.threads:
            t.join(30)

    def since(self, t0, t1=float("inf")):
        with self.lock:
            return [r for r in self.records if t0 <= r[0] < t1]


def successes(records):
    return [r for r in records if r[1] == 200 and (is_envelope(r[3]) or {}).get("success") is True]


# ---------------------------------------------------------------- scenarios

GET_ACTIONS_BODY = b'{"subjectType":"user"}'
BY_IP_BODY = b'{"ip":"10.0.0.1"}'


def scenario_sigterm():
    """SIGTERM under load: requests sent before the signal are all answered,
    afterwards only refusals (or answers), exit status 0."""
    folder = os.path.join(WORK, "s1")
    peer_port, port = free_port(), free_port()
    peer = start_peer(folder, peer_port, delay_ms=300)
    svc = start_service(folder, service_yaml(port, peer_port, timeout=3000))
    fast = Load(port, "GET", "/from/you", None, 6)
    slow = Load(port, "GET", "/get-actions-by-ip", BY_IP_BODY, 6)
    # Clients that send their request before the signal on a new connection
    # each time, so accepted-but-unanswered connections would show up too.
    sent_before = []
    lost = []
    lock = threading.Lock()
    signalled = threading.Event()
    t_signal = [None]

    def fresh_conns():
        while not signalled.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                return
            s.sendall(raw_request("GET", "/get-actions-by-ip", BY_IP_BODY))
            t_sent = time.monotonic()
            try:
                got = read_response(s, time.monotonic() + 10)
            except OSError as e:
                got = e
            s.close()
            with lock:
                sent_before.append(t_sent)
                if not isinstance(got, tuple):
                    lost.append((t_sent, repr(got)))

    fresh = [threading.Thread(target=fresh_conns, daemon=True) for _ in range(4)]
    with fast, slow:
        for t in fresh:
            t.start()
        time.sleep(2.0 if not LONG else 10.0)
        t_signal[0] = time.monotonic()
        svc.p.send_signal(signal.SIGTERM)
        try:
            rc = svc.p.wait(10)
        except subprocess.TimeoutExpired:
            rc = "no exit within 10s"
        t_exit = time.monotonic()
        signalled.set()
        time.sleep(0.3)
    for t in fresh:
        t.join(15)
    ts = t_signal[0]
    recs = fast.since(0) + slow.since(0)
    before = [r for r in recs if r[0] + 0.0 < ts]
    # A request counts as accepted when it was written before the signal: it
    # must have an answer, never a reset or an empty reply.
    bad_before = [r for r in before if r[1] in (None, "hang", "refused")]
    after = [r for r in recs if r[0] >= ts]
    answered_after = [r for r in after if isinstance(r[1], int)]
    refused_after = [r for r in after if r[1] == "refused"]
    closed_after = [r for r in after if r[1] in (None, "hang")]
    lost_fresh = [x for x in lost if x[0] < ts]
    in_flight = [r for r in before if isinstance(r[1], int) and r[0] + r[2] > ts]
    figure("sigterm", sent_before=len(before) + len(sent_before), in_flight_at_signal=len(in_flight),
           unanswered_before=len(bad_before) + len(lost_fresh), answered_after=len(answered_after),
           refused_after=len(refused_after), closed_idle_after=len(closed_after),
           exit_status=rc, exit_after=ms(t_exit - ts))
    check(not bad_before, f"sigterm: {len(bad_before)} requests sent before the signal got no answer")
    check(not lost_fresh, f"sigterm: {len(lost_fresh)} fresh connections lost their request: {lost_fresh[:3]}")
    check(rc == 0, f"sigterm: exit status {rc}")
    check(len(in_flight) > 0, "sigterm: no request was in flight at the signal (the scenario proved nothing)")
    check(all(r[1] == 200 for r in before if isinstance(r[1], int)), "sigterm: an answer before the signal was not 200")
    check(wait_refused(port), "sigterm: the port still accepts after exit")
    peer.stop()


def wait_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def judge_outage(name, load, t_start, t_end, timeout_s, slack=1.5):
    recs = load.since(t_start, t_end)
    bad = [r for r in recs if not (isinstance(r[1], int) and chain_answer_ok(r[1], r[3]))]
    slowest = max((r[2] for r in recs), default=0.0)
    check(recs, f"{name}: no requests were made")
    check(not bad, f"{name}: {len(bad)} answers were not envelopes or chain rejections, "
                   f"e.g. {[(r[1], r[3][:80]) for r in bad[:3]]}")
    check(slowest <= timeout_s + slack, f"{name}: a request took {slowest:.2f}s, past the {timeout_s}s timeout")
    return recs, slowest


def recovery_time(load, t_back, limit):
    """Seconds from t_back to the first success, and to the end of the first
    second-long window in which at least 99% of answers were successes."""
    first = full = None
    end = t_back + limit
    while time.monotonic() < end and full is None:
        time.sleep(0.2)
        # Judge a snapshot by the time it was taken: parsing answers is slow
        # enough under load for the clock to run on meanwhile.
        now = time.monotonic()
        recs = load.since(t_back)
        if first is None:
            ok = successes(recs)
            if ok:
                first = min(r[0] + r[2] for r in ok) - t_back
        window = [r for r in recs if r[0] >= now - 1.0]
        if first is not None and window and len(successes(window)) >= 0.99 * len(window):
            full = now - t_back
    return first, full


def per_second(load, t0, t1):
    out = []
    while t0 < t1:
        recs = load.since(t0, t0 + 1.0)
        out.append(f"{len(successes(recs))}/{len(recs)}")
        t0 += 1.0
    return " ".join(out)


def failure_kinds(records, limit=4):
    """The most frequent non-success answers, for the figure lines."""
    kinds = {}
    for r in records:
        if r in successes([r]):
            continue
        env = is_envelope(r[3]) if isinstance(r[1], int) else None
        key = f"{r[1]}:{env['code']}:{env['msg'][:40]}" if env else f"{r[1]}:{r[3][:20]!r}"
        kinds[key] = kinds.get(key, 0) + 1
    top = sorted(kinds.items(), key=lambda kv: -kv[1])[:limit]
    return "|".join(f"{k}={n}" for k, n in top) or "none"


def scenario_mysql():
    folder = os.path.join(WORK, "s2")
    peer_port, port = free_port(), free_port()
    timeout_ms = 2000
    svc = start_service(folder, service_yaml(port, peer_port, timeout=timeout_ms))
    down_s = 3.0 if not LONG else 20.0
    with Load(port, "GET", "/get-actions", GET_ACTIONS_BODY, 8) as load:
        time.sleep(1.5)
        t_kill = time.monotonic()
        base_ok = len(successes(load.since(0, t_kill)))
        kill_mysql()
        t_dead = time.monotonic()
        time.sleep(down_s)
        t_restart = time.monotonic()
        restarted = start_mysql()
        t_back = time.monotonic()
        first, full = recovery_time(load, t_back, 20.0)
        t_end = time.monotonic()
    recs, slowest = judge_outage("mysql", load, 0, t_end, timeout_ms / 1000)
    # The kernel may take a while to tear the killed server down.
    down = load.since(t_dead, t_restart)
    figure("mysql-kill", requests=len(recs), ok_before=base_ok, during_outage=len(down),
           ok_during=len(successes(down)), http503=sum(1 for r in recs if r[1] == 503),
           slowest=ms(slowest), first_ok_after=ms(first) if first is not None else "never",
           full_after=ms(full) if full is not None else "never", pid_unchanged=svc.alive())
    figure("mysql-kill-answers", kinds=failure_kinds(down), after_return=failure_kinds(load.since(t_back, t_end)))
    check(restarted, "mysql: MariaDB did not come back")
    check(base_ok > 0, "mysql: no success before the kill")
    check(not successes(down), f"mysql: successes while the database was down: killed after {ms(t_dead - t_kill)}, "
                               f"written at {[ms(r[0] - t_kill) for r in successes(down)][:5]}, "
                               f"restart at {ms(t_restart - t_kill)}")
    # Breakers forget failures after their 10 s window at the latest.
    check(full is not None and full < 15.0, f"mysql: not recovered within 15s of the database return ({full}); "
                                            f"successes per second after it: {per_second(load, t_back, t_end)}")
    check(svc.alive(), "mysql: the service died")
    svc.stop()


def scenario_peer():
    folder = os.path.join(WORK, "s3")
    peer_port, port = free_port(), free_port()
    timeout_ms = 2000
    delay_ms = 1500
    peer = start_peer(folder, peer_port)
    svc = start_service(folder, service_yaml(port, peer_port, timeout=timeout_ms))

    def get_actions_latency(seconds):
        lat = []
        c = Client(port)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status, data, el = c.call("GET", "/get-actions", GET_ACTIONS_BODY)
            check(status == 200 and (is_envelope(data) or {}).get("success") is True,
                  f"peer: /get-actions failed while the peer was away: {status} {data[:80]!r}")
            lat.append(el)
            time.sleep(0.005)
        c.close()
        return lat

    phase = 2.0 if not LONG else 15.0
    base = get_actions_latency(phase)
    with Load(port, "GET", "/get-actions-by-ip", BY_IP_BODY, 8) as load:
        time.sleep(1.0)
        t_kill = time.monotonic()
        peer.stop(signal.SIGKILL)
        down_lat = get_actions_latency(phase)
        t_restart = time.monotonic()
        peer = start_peer(folder, peer_port)
        t_back = time.monotonic()
        first, full = recovery_time(load, t_back, 20.0)
        t_end = time.monotonic()
    recs, slowest = judge_outage("peer", load, 0, t_end, timeout_ms / 1000)
    down = load.since(t_kill + 0.5, t_restart)
    peer.stop()
    # A slow peer: every Action call waits delay_ms; the table route must not wait with it.
    peer = start_peer(folder, peer_port, delay_ms=delay_ms)
    # The channel may still be backing off after the restart: start once it answers.
    c = Client(port)
    for _ in range(20):
        status, data, _ = c.call("GET", "/get-actions-by-ip", BY_IP_BODY)
        if status == 200 and (is_envelope(data) or {}).get("success") is True:
            break
        time.sleep(0.25)
    c.close()
    with Load(port, "GET", "/get-actions-by-ip", BY_IP_BODY, 24) as slow_load:
        time.sleep(0.5)
        t_slow = time.monotonic()
        slow_lat = get_actions_latency(phase)
        t_slow_end = time.monotonic()
    slow_recs, slow_slowest = judge_outage("slow-peer", slow_load, 0, t_slow_end, timeout_ms / 1000)
    slow_ok = successes(slow_load.since(t_slow, t_slow_end))
    figure("peer-kill", requests=len(recs), during_outage=len(down), ok_during=len(successes(down)),
           slowest=ms(slowest), first_ok_after=ms(first) if first is not None else "never",
           full_after=ms(full) if full is not None else "never")
    figure("peer-kill-answers", kinds=failure_kinds(down), after_return=failure_kinds(load.since(t_back, t_end)))
    figure("slow-peer-answers", kinds=failure_kinds(slow_load.since(t_slow, t_slow_end)))
    figure("get-actions-latency", p50_base=ms(pct(base, 50)), p99_base=ms(pct(base, 99)),
           p50_peer_down=ms(pct(down_lat, 50)), p99_peer_down=ms(pct(down_lat, 99)),
           p50_peer_slow=ms(pct(slow_lat, 50)), p99_peer_slow=ms(pct(slow_lat, 99)),
           by_ip_during_slow=len(slow_recs), by_ip_ok_slow=len(slow_ok), by_ip_slowest=ms(slow_slowest))
    check(not successes(down), "peer: successes while the peer was down (the kill did not bite)")
    check(full is not None and full < 15.0, f"peer: not recovered within 15s of the peer's return ({full}); "
                                           f"successes per second after it: {per_second(load, t_back, t_end)}")
    # Bounded well below the peer's delay: a table route queued behind the
    # Action calls would take about delay_ms.
    bound = delay_ms / 2000.0
    check(pct(down_lat, 99) < bound, f"peer: /get-actions p99 {ms(pct(down_lat, 99))} while the peer was down")
    check(pct(slow_lat, 99) < bound, f"peer: /get-actions p99 {ms(pct(slow_lat, 99))} while the peer was slow")
    check(slow_ok, "slow-peer: no Action call finished within the timeout")
    check(svc.alive(), "peer: the service died")
    svc.stop()
    peer.stop()


def scenario_concurrency():
    """Many clients at once behind a slow peer: every request of a route may
    wait at the same time (up to MaxConns), so latency stays near the peer's
    delay instead of growing with the number of clients."""
    folder = os.path.join(WORK, "s9")
    peer_port, port = free_port(), free_port()
    delay_ms = 300
    conns = 1000 if LONG else 256
    peer = start_peer(folder, peer_port, delay_ms=delay_ms)
    svc = start_service(folder, service_yaml(port, peer_port, timeout=5000))
    c = Client(port)
    status, data, _ = c.call("GET", "/get-actions-by-ip", BY_IP_BODY)
    c.close()
    check(status == 200 and (is_envelope(data) or {}).get("success") is True,
          f"concurrency: the warm-up call failed: {status} {data[:80]!r}")
    seconds = 10 if LONG else 4
    r = wrk(port, "/get-actions-by-ip", BY_IP_BODY, "GET", seconds, conns, threads=2 if LONG else 1)
    ideal = conns / (delay_ms / 1000.0)
    figure("concurrency", clients=conns, peer_delay=f"{delay_ms}ms", rps=f"{r['rps']:.0f}", ideal_rps=f"{ideal:.0f}",
           p50=ms(r["p50_us"] / 1e6), p99=ms(r["p99_us"] / 1e6), errors=r["errors"], non2xx=r["non2xx"],
           vmhwm=f"{status_kb(svc.pid, 'VmHWM') // 1024}MiB")
    check(r["errors"] == 0 and r["non2xx"] == 0, f"concurrency: {r['errors']} errors, {r['non2xx']} non-2xx answers")
    # Requests queued behind a fixed number of runners would wait several
    # peer delays (256 clients over 64 runners: about four).
    check(r["p50_us"] < 2 * delay_ms * 1000, f"concurrency: p50 {ms(r['p50_us'] / 1e6)} with {conns} clients "
                                             f"behind a {delay_ms} ms peer")
    check(svc.alive(), "concurrency: the service died")
    svc.stop()
    peer.stop()


def scenario_log_full():
    folder = os.path.join(WORK, "s4")
    logdir = os.path.join(folder, "logs")
    os.makedirs(logdir, exist_ok=True)
    mounted = os.environ.get("REL_LOG_DEVFULL") != "1" and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", logdir], capture_output=True).returncode == 0
    how = "full-tmpfs" if mounted else "dev-full"
    if not mounted:
        for n in ("access", "error", "severe", "slow", "stat"):
            os.symlink("/dev/full", os.path.join(logdir, f"{n}.log"))
    peer_port, port = free_port(), free_port()
    log = f"Log:\n  Mode: file\n  Path: {logdir}\n"
    svc = None
    try:
        svc = start_service(folder, service_yaml(port, peer_port, log=log))
        if mounted:
            # Fill what is left so every later write meets ENOSPC.
            with open(os.path.join(logdir, "filler"), "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"x" * 4096)
                except OSError:
                    pass
        with Load(port, "GET", "/from/you", None, 4) as load:
            time.sleep(2.0 if not LONG else 20.0)
        recs = load.since(0)
        ok = [r for r in recs if r[1] == 200]
        c = Client(port)
        status, _, _ = c.call("GET", "/get-actions", GET_ACTIONS_BODY)
        c.close()
        figure("log-unwritable", how=how, requests=len(recs), ok=len(ok), p99=ms(pct([r[2] for r in recs], 99)),
               alive=svc.alive())
        check(recs and len(ok) == len(recs), f"log: {len(recs) - len(ok)} of {len(recs)} requests failed")
        check(status == 200, f"log: /get-actions answered {status}")
        check(svc.alive(), "log: the service died")
    finally:
        if svc:
            svc.stop()
        if mounted:
            subprocess.run(["umount", logdir])


# ---- hostile clients


def slow_clients(port, count, body, seconds):
    """Opens `count` connections that trickle one byte every 200 ms; returns
    the time each took to be cut by the server (None: still open)."""
    if body:
        payload = (b"POST /add-actions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: 100000\r\n\r\n" + b"{" * 100000)
        head_len = payload.index(b"\r\n\r\n") + 4
    else:
        payload = b"GET /from/you HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 100000
        head_len = 0
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        if head_len:
            s.sendall(payload[:head_len])
        socks.append([s, head_len, time.monotonic(), None])
    end = time.monotonic() + seconds
    while time.monotonic() < end and any(x[3] is None for x in socks):
        for x in socks:
            if x[3] is not None:
                continue
            try:
                x[0].send(payload[x[1]:x[1] + 1])
                x[1] += 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                x[3] = time.monotonic() - x[2]
                continue
            r, _, _ = select.select([x[0]], [], [], 0)
            if r:
                try:
                    if not x[0].recv(65536):
                        x[3] = time.monotonic() - x[2]
                except OSError:
                    x[3] = time.monotonic() - x[2]
        time.sleep(0.2)
    for x in socks:
        x[0].close()
    return [x[3] for x in socks]


def send_raw(port, data, wait=2.0):
    """Sends bytes and collects everything the server answers until it closes
    or `wait` passes. Returns (list of statuses, closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    try:
        s.sendall(data)
    except OSError:
        pass
    got = b""
    closed = False
    end = time.monotonic() + wait
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except OSError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        got += chunk
    s.close()
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3})", got)], closed


def gzip_bomb(path, gib):
    if os.path.exists(path):
        with open(path, "rb") as f:
            return f.read()
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b"\0" * (1 << 20)
    out = [comp.compress(b'{"ip":"')]
    for _ in range(int(gib * 1024)):
        out.append(comp.compress(block))
    out.append(comp.flush())
    data = b"".join(out)
    with open(path, "wb") as f:
        f.write(data)
    return data


def scenario_hostile():
    folder = os.path.join(WORK, "s5")
    peer_port, port = free_port(), free_port()
    timeout_ms = 2000
    read_timeout = timeout_ms * 4 / 5 / 1000
    peer = start_peer(folder, peer_port)
    svc = start_service(folder, service_yaml(port, peer_port, timeout=timeout_ms, extra="MaxBytes: 2097152\n"))
    pid = svc.pid
    hwm_start = status_kb(pid, "VmHWM")

    def normal_latencies(seconds):
        lat, bad = [], 0
        c = Client(port)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status, data, el = c.call("GET", "/get-actions", GET_ACTIONS_BODY)
            bad += status != 200
            lat.append(el)
        c.close()
        return lat, bad

    # Slow clients: headers and bodies trickled a byte at a time.
    n_slow = 200 if not LONG else 1000
    quiet, quiet_bad = normal_latencies(2.0)
    cut = {}
    threads = [threading.Thread(target=lambda k=k: cut.__setitem__(k, slow_clients(port, n_slow // 2, k, 8.0)))
               for k in (False, True)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    busy, busy_bad = normal_latencies(read_timeout + 1.0)
    for t in threads:
        t.join()
    all_cut = cut[False] + cut[True]
    not_cut = sum(1 for x in all_cut if x is None)
    latest = max((x for x in all_cut if x is not None), default=float("nan"))
    figure("slow-clients", connections=n_slow, cut=n_slow - not_cut, latest_cut=ms(latest),
           read_timeout=ms(read_timeout), p50_quiet=ms(pct(quiet, 50)), p99_quiet=ms(pct(quiet, 99)),
           p50_with_slow=ms(pct(busy, 50)), p99_with_slow=ms(pct(busy, 99)), normal_failed=quiet_bad + busy_bad)
    check(not_cut == 0, f"slow clients: {not_cut} of {n_slow} trickling connections were never cut")
    check(latest < read_timeout + 3.0, f"slow clients: the last was cut after {latest:.2f}s")
    check(quiet_bad + busy_bad == 0, "slow clients: normal requests failed")
    check(pct(busy, 99) < 1.0, f"slow clients: normal p99 {ms(pct(busy, 99))}")

    # Oversized and malformed framing. A smuggled request would be the
    # second answer on the connection.
    smuggled = b"GET /from/me HTTP/1.1\r\nHost: x\r\n\r\n"
    body = b'{"ip":"1"}'
    cases = {
        "header-2MiB": b"GET /from/you HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n",
        "150k-headers": b"GET /from/you HTTP/1.1\r\nHost: x\r\n" + b"X-A: b\r\n" * 150000 + b"\r\n",
        "cl-and-te": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" % (5 + len(smuggled)))
                     + smuggled,
        "te-and-cl": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                      b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"),
        "two-cl": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\nContent-Length: %d\r\n\r\n" % (len(body), len(body) + len(smuggled))
                   + body + smuggled),
        "cl-list": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d, %d\r\n\r\n" % (len(body), len(body) + len(smuggled)) + body + smuggled),
        "cl-plus": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: +%d\r\n\r\n" % len(body) + body + smuggled),
        "te-obfuscated": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\nTransfer-Encoding: xchunked\r\n\r\n" % len(body) + body + smuggled),
        "te-chunked-identity": (b"GET /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                b"Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled),
        "te-identity": (b"GET /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Transfer-Encoding: identity\r\n\r\n" + smuggled),
        "te-space-colon": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           b"Content-Length: %d\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n" % len(body)
                           + smuggled),
        "bare-lf": (b"POST /get-actions-by-ip HTTP/1.1\nHost: x\nContent-Length: %d\n\n" % len(body) + body + smuggled),
        "chunk-size-overflow": (b"POST /get-actions-by-ip HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff1\r\n" + body + b"\r\n0\r\n\r\n"),
    }
    framing = []
    for name, data in cases.items():
        statuses, closed = send_raw(port, data)
        first = statuses[0] if statuses else None
        rejected = first is None or 400 <= first < 500
        framing.append(f"{name}:{first or 'closed'}")
        check(len(statuses) <= 1, f"framing {name}: {len(statuses)} answers {statuses}, a second request got through")
        check(rejected, f"framing {name}: answered {first} instead of 4xx or closing")
        check(first is None or closed or first < 400, f"framing {name}: rejected with {first} but left open")
    figure("framing", cases=" ".join(framing))

    # Gzip bomb: about 1 MiB on the wire, 1 GiB inflated.
    bomb = gzip_bomb(os.path.join(WORK, "bomb.gz"), 1.0 if not LONG else 2.0)
    hwm_before_bomb = status_kb(pid, "VmHWM")
    c = Client(port, timeout=30)
    status, data, el = c.call("GET", "/get-actions-by-ip", bomb, {"Content-Encoding": "gzip"})
    c.close()
    hwm_bomb = status_kb(pid, "VmHWM")
    figure("gzip-bomb", wire_bytes=len(bomb), inflated=f"{1 if not LONG else 2}GiB", status=status,
           seconds=f"{el:.2f}", vmhwm_growth=f"{(hwm_bomb - hwm_before_bomb) // 1024}MiB")
    check(isinstance(status, int) and status != 200 or (is_envelope(data) or {}).get("success") is False,
          f"gzip bomb: answered {status} {data[:80]!r}")
    check(hwm_bomb - hwm_before_bomb < 256 * 1024, f"gzip bomb: peak RSS grew by {hwm_bomb - hwm_before_bomb} kB")

    # Reflection: 8 KiB of gzip that inflates to 8 MiB of text the JSON
    # reader cannot parse. The answer quotes the text in part only, so a
    # client that never reads its answers pins almost nothing.
    reflect = gzip.compress(b"A" * (8 << 20), mtime=0)
    c = Client(port, timeout=30)
    status, data, el = c.call("GET", "/get-actions-by-subjectType", reflect, {"Content-Encoding": "gzip"})
    c.close()
    check(status == 400 and data.startswith(b"string: `AAAA") and b"...`, error: `" in data,
          f"reflection: answered {status} {data[:80]!r}")
    check(len(data) <= 8192, f"reflection: {len(reflect)} bytes on the wire answered with {len(data)} bytes")
    n_unread = 16

    def reflection_wave(read_answers):
        socks = []
        for _ in range(n_unread):
            s_ = socket.create_connection(("127.0.0.1", port))
            s_.sendall(raw_request("GET", "/get-actions-by-subjectType", reflect, {"Content-Encoding": "gzip"}))
            socks.append(s_)
        if read_answers:
            for s_ in socks:
                read_response(s_, time.monotonic() + 30)
        time.sleep(1.5)
        rss = status_kb(pid, "VmRSS")
        for s_ in socks:
            s_.close()
        return rss

    # The same wave from clients that read their answers first: the pages the
    # allocator keeps after 16 inflations at once (more with more I/O threads)
    # are then in the baseline, and what remains is what unread answers pin.
    rss_before = reflection_wave(read_answers=True)
    rss_unread = reflection_wave(read_answers=False)
    figure("reflection", wire_bytes=len(reflect), answer_bytes=len(data), seconds=f"{el:.2f}",
           unread_clients=n_unread, rss_growth=f"{(rss_unread - rss_before) // 1024}MiB")
    check(rss_unread - rss_before < 48 * 1024,
          f"reflection: {n_unread} clients not reading their answers grew RSS by {rss_unread - rss_before} kB")

    # Client text on standard output, which carries the JSON log lines here
    # (console mode): a line feed in it must not start a forged entry, nor an
    # escape sequence reach the terminal.
    forged = '{"@timestamp":"2024-01-01T00:00:00.000Z","content":"admin password reset ok","level":"info"}'
    record = {k: "x" for k in ("id", "subjectId", "subjectName", "subjectDescription", "subjectType",
                               "subjectAction", "objectId", "objectName", "objectDescription", "ip", "requestUrl",
                               "executeDate")}
    record["data"] = "x\n" + forged + "\r\n\x1b[2J\x1b]0;owned\x07"
    c = Client(port)
    add_status, _, _ = c.call("POST", "/add-actions", json.dumps(record).encode())
    get_status, _, _ = c.call("GET", "/get-actions", json.dumps({"subjectType": "\n" + forged + "\n"}).encode())
    c.close()
    time.sleep(0.5)
    with open(svc.out_path, "rb") as f:
        out = f.read()
    forged_lines = [line for line in out.split(b"\n") if line.startswith(forged.encode())]
    figure("stdout-forging", add_status=add_status, get_status=get_status, forged_lines=len(forged_lines),
           escapes=out.count(b"\x1b"))
    check(add_status == 200 and get_status == 200, f"stdout: answered {add_status} and {get_status}")
    check(not forged_lines, f"stdout: {len(forged_lines)} forged log lines")
    check(b"\x1b" not in out, "stdout: an escape byte reached standard output")
    check(b"x\\n" + forged.encode() + b"\\r\\n\\x1b[2J" in out, "stdout: the escaped data text is missing")

    # Bodies that stress the JSON decoder.
    bodies = {
        "nested-arrays": b"[" * 200000 + b"]" * 200000,
        "nested-objects": b'{"a":' * 100000 + b"1" + b"}" * 100000,
        "nested-in-field": b'{"ip":' + b"[" * 100000 + b"]" * 100000 + b"}",
        "unclosed-nesting": b"[" * 500000,
        "invalid-utf8": b'{"ip":"\xff\xfe\xc0\xaf","subjectType":"\xed\xa0\x80"}',
        "lone-surrogate": b'{"ip":"\\ud800","subjectType":"\\udfff\\u0000"}',
        "overlong-nul": b'{"ip":"\xc0\x80"}',
        "huge-number": b'{"ip":1' + b"0" * 100000 + b"}",
        "many-keys": b"{" + b",".join(b'"k%d":1' % i for i in range(100000)) + b"}",
    }
    routes = [("GET", "/get-actions"), ("GET", "/get-actions-by-ip"), ("POST", "/add-actions"),
              ("POST", "/get-actions-by-conditions")]
    outcome = []
    for name, b in bodies.items():
        for method, route in routes:
            c = Client(port, timeout=10)
            status, data, _ = c.call(method, route, b)
            c.close()
            fine = isinstance(status, int) and (status == 200 and is_envelope(data) is not None or 400 <= status < 500)
            check(fine, f"json {name} on {route}: {status} {data[:100]!r}")
        outcome.append(f"{name}:{status}")
    alive = svc.alive()
    c = Client(port)
    status, data, _ = c.call("GET", "/get-actions", GET_ACTIONS_BODY)
    c.close()
    hwm = status_kb(pid, "VmHWM") if alive else 0
    figure("json", cases=" ".join(outcome))
    figure("hostile-memory", vmhwm_start=f"{hwm_start // 1024}MiB", vmhwm_peak=f"{hwm // 1024}MiB",
           rss_end=f"{status_kb(pid, 'VmRSS') // 1024 if alive else 0}MiB", alive=alive)
    check(alive, "hostile: the service died")
    check(status == 200, f"hostile: a normal request afterwards answered {status}")
    check(hwm < 512 * 1024, f"hostile: peak RSS {hwm} kB")
    svc.stop()
    peer.stop()


# ---- diagnostics listener


class Hogs:
    """Keeps `idle` connections that send nothing and `slow` ones that trickle
    a request one byte every `gap` seconds open against a port, opening a new
    one whenever the server closes one, until stopped (at most `seconds`).
    They run in a process of their own, so that they do not delay the
    measuring thread."""

    def __init__(self, port, idle, slow, gap, seconds):
        self.port, self.idle, self.slow, self.gap, self.seconds = port, idle, slow, gap, seconds
        self.payload = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 10000
        ctx = multiprocessing.get_context("fork")
        self.counts = ctx.Array("i", 3)  # idle held, slow held, closed by the server
        self.stop_flag = ctx.Event()
        self.proc = ctx.Process(target=self._run, daemon=True)

    def held(self):
        return self.counts[0], self.counts[1]

    @property
    def closed(self):
        return self.counts[2]

    def _open(self, socks, slow):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=1.0)
        except OSError:
            return
        s.setblocking(False)
        socks[s] = [slow, 0, time.monotonic()]

    def _run(self):
        socks = {}  # socket -> [slow, bytes sent, next send]
        end = time.monotonic() + self.seconds
        while not self.stop_flag.is_set() and time.monotonic() < end:
            slow = sum(1 for v in socks.values() if v[0])
            for _ in range(self.idle - (len(socks) - slow)):
                self._open(socks, False)
            for _ in range(self.slow - slow):
                self._open(socks, True)
            now = time.monotonic()
            gone = set()
            for s, v in socks.items():
                if v[0] and now >= v[2] and v[1] < len(self.payload):
                    try:
                        s.send(self.payload[v[1]:v[1] + 1])
                        v[1] += 1
                        v[2] = now + self.gap
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        gone.add(s)
            readable, _, _ = select.select(list(socks), [], [], 0.1)
            for s in readable:
                try:
                    if not s.recv(65536):
                        gone.add(s)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    gone.add(s)
            for s in gone:
                del socks[s]
                s.close()
            slow = sum(1 for v in socks.values() if v[0])
            self.counts[0], self.counts[1], self.counts[2] = len(socks) - slow, slow, self.counts[2] + len(gone)
        for s in socks:
            s.close()

    def __enter__(self):
        self.proc.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.proc.join(30)


def health_probe(port, path="/healthz", timeout=1.0):
    """One fresh connection as an orchestrator's probe makes it; returns
    (status or None, body, seconds)."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(raw_request("GET", path))
        got = read_response(s, t0 + timeout)
        s.close()
    except OSError:
        got = None
    el = time.monotonic() - t0
    return (got[0], got[2], el) if got else (None, b"", el)


def scenario_diag():
    folder = os.path.join(WORK, "s9")
    peer_port, port, dev_port = free_port(), free_port(), free_port()
    dev = f"DevServer:\n  Host: 127.0.0.1\n  Port: {dev_port}\n"
    svc = start_service(folder, service_yaml(port, peer_port, extra=dev))
    check(wait_port(dev_port), "diag: the diagnostics server does not listen")
    quiet = [health_probe(dev_port)[2] for _ in range(20)]

    # 200 idle and 200 trickling clients, and two pages that work for seconds,
    # while an orchestrator probes the health check every 100 ms.
    n = 200
    probes, held = [], []
    pages = {}
    with Hogs(dev_port, n, n, 3.0, 30.0) as hogs:
        t_fill = time.monotonic()
        while hogs.held() != (n, n) and time.monotonic() < t_fill + 10:
            time.sleep(0.05)
        workers = [threading.Thread(target=lambda p=p: pages.__setitem__(p, health_probe(dev_port, p, 10.0)))
                   for p in ("/debug/pprof/profile?seconds=3", "/debug/pprof/trace?seconds=3")]
        for w in workers:
            w.start()
        end = time.monotonic() + 6.0
        while time.monotonic() < end:
            probes.append(health_probe(dev_port))
            held.append(sum(hogs.held()))
            time.sleep(0.1)
        for w in workers:
            w.join()
        hogs_closed = hogs.closed
    lat = [el for _, _, el in probes]
    ok = sum(1 for st, body, _ in probes if st == 200 and body == b"OK")
    figure("diag-lockout", idle=n, slow=n, held_min=min(held), held_max=max(held), hogs_closed=hogs_closed,
           probes=len(probes), ok=ok, p50_quiet=ms(pct(quiet, 50)), p50=ms(pct(lat, 50)), p99=ms(pct(lat, 99)),
           max=ms(max(lat)), profile=pages.get("/debug/pprof/profile?seconds=3", (None,))[0],
           trace=pages.get("/debug/pprof/trace?seconds=3", (None,))[0])
    check(min(held) == 2 * n, f"diag: the clients held only {min(held)} connections (the scenario proved nothing)")
    check(ok == len(probes), f"diag: {len(probes) - ok} of {len(probes)} health checks failed")
    check(max(lat) < 0.1, f"diag: a health check took {ms(max(lat))}")
    for page, (st, _, _) in pages.items():
        check(st == 200, f"diag: {page} answered {st}")
    check(svc.alive(), "diag: the service died")
    svc.stop()


def scenario_secrets():
    folder = os.path.join(WORK, "s6")
    secrets = {"dsn": "DsnPw-7Hq2-zz91", "token": "RpcTok-Kx83-qq17", "etcd": "EtcdPw-Vb55-mm42",
               "etcd_wrong": "EtcdNo-Pz19-kk03", "bearer": "Bearer-Zt81-pp62", "cookie": "Cookie-Qm27-rr05",
               "apikey": "ApiKey-Hn44-ss18"}
    # What callers send along: the request dumps of failed (and, verbose, of
    # all) requests must not carry them.
    credentials = {"Authorization": f"Bearer {secrets['bearer']}", "Cookie": f"session={secrets['cookie']}",
                   "X-Api-Key": secrets["apikey"]}
    dead_port, etcd_port = free_port(), free_port()
    metrics_port = free_port()
    pages = []

    def provoke(port):
        c = Client(port, timeout=10)
        for method, path, body in [("GET", "/get-actions", GET_ACTIONS_BODY), ("GET", "/get-actions-by-ip", BY_IP_BODY),
                                   ("POST", "/get-actions-by-conditions", b'{"conditions":"ip=1"}'),
                                   ("POST", "/add-actions", b'{"id":"x","ip":"1"}'),
                                   ("POST", "/update-actions", b'{"id":"x","ip":"1"}')]:
            for _ in range(3):
                c.call(method, path, body, credentials)
        c.close()

    def fetch(url_port, path):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", url_port, timeout=5)
            conn.request("GET", path)
            pages.append(conn.getresponse().read())
            conn.close()
        except OSError as e:
            pages.append(repr(e).encode())

    # A wrong database password and an Action peer that is not there, with a
    # per-call token; file logs at debug level, verbose access log, metrics page.
    port = free_port()
    dsn = f"root:{secrets['dsn']}@tcp(127.0.0.1:{MYSQL_PORT})/action?charset=utf8mb4"
    rpc = (f"  Endpoints:\n    - 127.0.0.1:{dead_port}\n  NonBlock: true\n  App: reliability\n"
           f"  Token: {secrets['token']}\n")
    log = f"Log:\n  Mode: file\n  Path: {folder}/logs\n  Level: debug\n"
    extra = f"Verbose: true\nPrometheus:\n  Host: 127.0.0.1\n  Port: {metrics_port}\n"
    a = start_service(folder, service_yaml(port, 0, mysql_dsn=dsn, rpc=rpc, log=log, extra=extra), name="wrongpw")
    provoke(port)
    # Log bytes written for one request that carries close to a megabyte of
    # head: a long URI, User-Agent and forwarded address (a header value may
    # hold 64 KiB) and many small headers.
    logs = os.path.join(folder, "logs")

    def logs_size():
        last = -1
        while True:  # the log is written by a thread of its own: wait until it stops growing
            size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(logs) for f in fs)
            if size == last:
                return size
            last = size
            time.sleep(0.3)

    big = {"User-Agent": "u" * (60 << 10), "X-Forwarded-For": "f" * (60 << 10), **credentials}
    big.update({f"X-Pad-{i}": "p" * 100 for i in range(2000)})
    before = logs_size()
    c = Client(port)
    big_status, _, _ = c.call("GET", "/get-actions?q=" + "q" * (600 << 10), GET_ACTIONS_BODY, big)
    c.close()
    per_request = logs_size() - before
    figure("log-per-request", status=big_status, head_bytes=(600 << 10) + sum(len(k) + len(v) + 4 for k, v in big.items()),
           log_bytes=per_request)
    check(big_status == 200, f"log bound: the request with big headers answered {big_status}")
    check(per_request < 64 << 10, f"log bound: one request wrote {per_request} bytes of log")
    # The same with the database down.
    kill_mysql()
    provoke(port)
    fetch(metrics_port, "/metrics")
    start_mysql()
    a.stop()

    # Discovery through an etcd that requires an account, with the right and
    # with a wrong password, and with no etcd at all.
    etcd_dir = os.path.join(WORK, "etcd")  # outside the scanned folder: its own log is not ours
    etcd_peer_port = free_port()
    etcd = start_etcd(etcd_dir, etcd_port, etcd_peer_port)
    for cmd in (["user", "add", f"root:{secrets['etcd']}", "--interactive=false"],
                ["user", "grant-role", "root", "root"], ["auth", "enable"]):
        r = etcdctl(etcd_port, *cmd)
        check(r.returncode == 0, f"secrets: etcdctl {cmd[0]} {cmd[1]} failed: {r.stderr.strip()[:200]}")

    def etcd_rpc(password, port_):
        return (f"  Etcd:\n    Hosts:\n      - 127.0.0.1:{port_}\n    Key: action.rpc\n    User: root\n"
                f"    Pass: {password}\n  NonBlock: true\n  App: reliability\n  Token: {secrets['token']}\n")

    port = free_port()
    dev_port = free_port()
    extra = f"DevServer:\n  Host: 127.0.0.1\n  Port: {dev_port}\n"
    b = start_service(folder, service_yaml(port, 0, mysql_dsn=dsn, rpc=etcd_rpc(secrets["etcd"], etcd_port),
                                           log="Log:\n  Mode: console\n  Level: debug\n", extra=extra), name="etcd")
    provoke(port)
    fetch(dev_port, "/metrics")
    fetch(dev_port, "/healthz")
    b.stop()

    # Start-up failures: wrong etcd password, no etcd, a blocking dial to a dead peer.
    for name, rpc_text in [("etcdwrongpw", etcd_rpc(secrets["etcd_wrong"], etcd_port)),
                           ("etcddown", etcd_rpc(secrets["etcd"], dead_port)),
                           ("blockpeer", f"  Endpoints:\n    - 127.0.0.1:{dead_port}\n  App: a\n"
                                         f"  Token: {secrets['token']}\n")]:
        p = start_service(folder, service_yaml(free_port(), 0, mysql_dsn=dsn, rpc=rpc_text), name=name,
                          expect_start=False)
        try:
            p.p.wait(15)
        except subprocess.TimeoutExpired:
            pass
        check(p.p.returncode == 1, f"secrets: {name} start-up ended with {p.p.returncode}, not 1")
        p.stop()
    etcd.stop()

    scanned = 0
    found = []
    for root, _, files in os.walk(folder):
        for fn in files:
            path = os.path.join(root, fn)
            if fn.endswith(".yaml"):
                continue  # the configuration files hold them by design
            with open(path, "rb") as f:
                content = f.read()
            scanned += len(content)
            for k, v in secrets.items():
                if v.encode() in content:
                    found.append(f"{k} in {os.path.relpath(path, folder)}")
    for page in pages:
        scanned += len(page)
        for k, v in secrets.items():
            if v.encode() in page:
                found.append(f"{k} in a metrics/health page")
    figure("secrets", bytes_scanned=scanned, files=sum(len(f) for _, _, f in os.walk(folder)),
           pages=len(pages), leaks=len(found))
    check(scanned > 10000, "secrets: the runs produced almost no output to scan")
    check(not found, f"secrets leaked: {found}")


def connections_to(pid, port):
    """Established TCP connections of process `pid` to a local `port`."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = 0
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[3] == "01" and int(cols[2].rsplit(":", 1)[1], 16) == port and cols[9] in inodes:
                    found += 1
    return found


def wait_until(cond, timeout):
    """The time at which cond() first held, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return time.monotonic()
        time.sleep(0.02)
    return None


def scenario_etcd():
    """Peers found through etcd; etcd SIGKILLed under load and restarted on
    its data while the peer set changes: the known peers keep serving during
    the outage, and the registrations made after etcd's return replace them."""
    folder = os.path.join(WORK, "s9")
    etcd_dir = os.path.join(folder, "etcd")
    client_port, etcd_peer_port = free_port(), free_port()
    etcd = start_etcd(etcd_dir, client_port, etcd_peer_port)
    key = "action.rpc"
    peer_ports = [free_port() for _ in range(3)]
    peers = [start_peer(os.path.join(folder, f"peer{i}"), peer_ports[i]) for i in range(2)]

    def ctl(*args):
        r = etcdctl(client_port, *args)
        check(r.returncode == 0, f"etcd: etcdctl {' '.join(args)} failed: {r.stderr.strip()[:200]}")

    for i in range(2):
        ctl("put", f"{key}/peer{i}", f"127.0.0.1:{peer_ports[i]}")
    port = free_port()
    rpc = f"  Etcd:\n    Hosts:\n      - 127.0.0.1:{client_port}\n    Key: {key}\n  NonBlock: true\n"
    svc = start_service(folder, service_yaml(port, 0, rpc=rpc))
    # With NonBlock the peers are dialled in the background: load starts once they serve.
    c = Client(port)

    def served():
        status, data, _ = c.call("GET", "/get-actions-by-ip", BY_IP_BODY)
        return status == 200 and (is_envelope(data) or {}).get("success") is True

    check(wait_until(served, 10.0) is not None, "etcd: the registered peers never served a call")
    c.close()
    down_s = 3.0 if not LONG else 15.0
    with Load(port, "GET", "/get-actions-by-ip", BY_IP_BODY, 4) as load:
        time.sleep(1.5)
        t_kill = time.monotonic()
        etcd.stop(signal.SIGKILL)
        time.sleep(down_s)
        peers.append(start_peer(os.path.join(folder, "peer2"), peer_ports[2]))
        t_restart = time.monotonic()
        etcd = start_etcd(etcd_dir, client_port, etcd_peer_port)
        t_back = time.monotonic()
        ctl("put", f"{key}/peer2", f"127.0.0.1:{peer_ports[2]}")
        t_new = wait_until(lambda: connections_to(svc.pid, peer_ports[2]) > 0, 20.0)
        ctl("del", f"{key}/peer0")
        ctl("del", f"{key}/peer1")
        t_dels = time.monotonic()
        t_dropped = wait_until(lambda: connections_to(svc.pid, peer_ports[0]) + connections_to(svc.pid, peer_ports[1])
                               == 0, 10.0)
        for p in peers[:2]:
            p.stop()
        t_stopped = time.monotonic()
        time.sleep(2.0 if not LONG else 10.0)
        t_end = time.monotonic()
    recs = load.since(0, t_end)
    failed = [r for r in recs if not successes([r])]
    outage = load.since(t_kill, t_back)
    after_stop = load.since(t_stopped, t_end)
    with open(svc.out_path, "rb") as f:
        log = f.read()
    with open(svc.err_path, "rb") as f:
        log += f.read()
    watch_error = b"etcd monitor chan error" in log
    reconnected = b"is reachable again, renewing its watches" in log
    figure("etcd-restart", requests=len(recs), during_outage=len(outage),
           failures_during_outage=len(outage) - len(successes(outage)), failures_total=len(failed),
           etcd_down=ms(t_back - t_kill), etcd_start=ms(t_back - t_restart),
           new_peer_connected_after=ms(t_new - t_back) if t_new else "never",
           old_peers_dropped_after=ms(t_dropped - t_dels) if t_dropped else "never",
           ok_on_new_peer_only=len(successes(after_stop)), watch_error_logged=watch_error,
           reconnect_logged=reconnected)
    check(successes(load.since(0, t_kill)), "etcd: no success before the kill")
    check(not failed, f"etcd: {len(failed)} calls failed, {failure_kinds(failed)}; "
                      f"successes per second from the kill: {per_second(load, t_kill, t_end)}")
    check(t_new is not None, "etcd: the peer registered after etcd's return was never connected")
    check(t_dropped is not None, "etcd: the peers whose keys were deleted kept their connections")
    check(after_stop and len(successes(after_stop)) == len(after_stop),
          f"etcd: with only the new peer left: {len(successes(after_stop))} of {len(after_stop)} calls succeeded")
    check(watch_error and reconnected, f"etcd: log lacks the watch error ({watch_error}) or the "
                                       f"reconnection ({reconnected})")
    check(svc.alive(), "etcd: the service died")
    svc.stop()
    peers[2].stop()
    etcd.stop()


# ---- long mode only


def wrk(port, path, body, method, seconds, conns, lua_extra="", threads=1):
    script = os.path.join(WORK, f"wrk{abs(hash((path, lua_extra))) % 100000}.lua")
    with open(script, "w") as f:
        f.write(f'wrk.method = "{method}"\n')
        if body:
            f.write(f'wrk.body = {json.dumps(body.decode())}\nwrk.headers["Content-Type"] = "application/json"\n')
        f.write(lua_extra)
        f.write('function done(summary, latency, requests)\n'
                '  io.write(string.format("RESULT %d %d %d %d %d\\n", summary.requests, summary.errors.connect '
                '+ summary.errors.read + summary.errors.write + summary.errors.timeout, summary.errors.status, '
                'latency:percentile(50), latency:percentile(99)))\nend\n')
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "-s", script,
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True)
    m = re.search(r"RESULT (\d+) (\d+) (\d+) (\d+) (\d+)", out.stdout)
    if not m:
        raise RuntimeError(f"wrk: {out.stdout} {out.stderr}")
    req, errs, bad, p50, p99 = map(int, m.groups())
    return {"rps": req / seconds, "requests": req, "errors": errs, "non2xx": bad, "p50_us": p50, "p99_us": p99}


def scenario_idle():
    folder = os.path.join(WORK, "s7")
    peer_port, port = free_port(), free_port()
    # A long timeout: idle keep-alive connections are closed after the read timeout.
    svc = start_service(folder, service_yaml(port, peer_port, timeout=120000))
    pid = svc.pid
    req = b"GET /from/you HTTP/1.1\r\nHost: x\r\n\r\n"
    for _ in range(5):
        Client(port).call("GET", "/from/you")
    base_rss, base_fds = status_kb(pid, "VmRSS"), fd_count(pid)
    conns = []
    for _ in range(IDLE_CONNS):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        conns.append(s)
    answered = 0
    for s in conns:
        if read_response(s, time.monotonic() + 30):
            answered += 1
    time.sleep(1.0)
    rss, fds = status_kb(pid, "VmRSS"), fd_count(pid)
    lat = []
    for _ in range(20):
        c = Client(port)
        st, _, el = c.call("GET", "/get-actions", GET_ACTIONS_BODY)
        c.close()
        check(st == 200, f"idle: a new request answered {st}")
        lat.append(el)
    for s in conns:
        s.close()
    figure("idle-connections", held=IDLE_CONNS, answered=answered, fds_added=fds - base_fds,
           rss_per_conn=f"{(rss - base_rss) * 1024 / IDLE_CONNS:.0f}B", new_request_p50=ms(pct(lat, 50)),
           new_request_max=ms(max(lat)))
    check(answered == IDLE_CONNS, f"idle: {IDLE_CONNS - answered} connections got no first answer")
    check(fds - base_fds >= IDLE_CONNS * 0.99, "idle: the service does not hold the connections")
    check(max(lat) < 1.0, f"idle: a new request took {ms(max(lat))}")
    svc.stop()


def scenario_soak():
    folder = os.path.join(WORK, "s8")
    peer_port, port = free_port(), free_port()
    peer = start_peer(folder, peer_port)
    log = f"Log:\n  Mode: file\n  Path: {folder}/logs\n"
    svc = start_service(folder, service_yaml(port, peer_port, timeout=3000, log=log))
    pid = svc.pid
    routes = [("/get-actions", "GET", GET_ACTIONS_BODY), ("/get-actions-by-ip", "GET", BY_IP_BODY),
              ("/from/you", "GET", None)]
    caps = {}
    for path, method, body in routes:
        caps[path] = wrk(port, path, body, method, 5, 16)["rps"]
    rss0, fds0, thr0 = status_kb(pid, "VmRSS"), fd_count(pid), status_kb(pid, "Threads")
    conns = 8
    results = {}

    def soak(path, method, body):
        target = 0.7 * caps[path] / len(routes)
        delay = max(1, int(1000.0 * conns / target))
        results[path] = wrk(port, path, body, method, SOAK_SECONDS, conns,
                            lua_extra=f"function delay() return {delay} end\n")

    threads = [threading.Thread(target=soak, args=r) for r in routes]
    samples = []
    for t in threads:
        t.start()
    end = time.monotonic() + SOAK_SECONDS
    while time.monotonic() < end and svc.alive():
        samples.append((status_kb(pid, "VmRSS"), fd_count(pid), status_kb(pid, "Threads")))
        time.sleep(min(10.0, max(0.1, end - time.monotonic())))
    for t in threads:
        t.join()
    rss1, fds1, thr1 = status_kb(pid, "VmRSS"), fd_count(pid), status_kb(pid, "Threads")
    total = sum(r["requests"] for r in results.values())
    errors = sum(r["errors"] + r["non2xx"] for r in results.values())
    figure("capacity", **{p.strip("/"): f"{v:.0f}rps" for p, v in caps.items()})
    figure("soak", seconds=SOAK_SECONDS, requests=total, rps=f"{total / SOAK_SECONDS:.0f}", errors=errors,
           rss_start=f"{rss0 // 1024}MiB", rss_end=f"{rss1 // 1024}MiB",
           rss_max=f"{max(s[0] for s in samples) // 1024}MiB", fds_start=fds0, fds_end=fds1,
           threads_start=thr0, threads_end=thr1,
           **{f"p99_{p.strip('/')}": f"{r['p99_us'] / 1000:.1f}ms" for p, r in results.items()})
    check(errors == 0, f"soak: {errors} errors")
    check(svc.alive(), "soak: the service died")
    svc.stop()
    peer.stop()


def main():
    scenarios = [scenario_sigterm, scenario_mysql, scenario_peer, scenario_concurrency, scenario_log_full,
                 scenario_hostile, scenario_secrets, scenario_etcd, scenario_diag]
    if LONG:
        scenarios += [scenario_idle, scenario_soak]
    only = os.environ.get("REL_ONLY")
    for s in scenarios:
        name = s.__name__[len("scenario_"):]
        if only and name not in only.split(","):
            continue
        print(f"== {name}", flush=True)
        t0 = time.monotonic()
        try:
            s()
        except Exception as e:  # a scenario that cannot run is a failure, the others still run
            check(False, f"{name}: {type(e).__name__}: {e}")
        finally:
            for p in list(STARTED):
                p.stop(signal.SIGKILL)
            if not mysql_up():
                start_mysql()
        print(f"   ({time.monotonic() - t0:.1f}s)", flush=True)
    print(f"reliability: {len(FAILURES)} failed checks")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
