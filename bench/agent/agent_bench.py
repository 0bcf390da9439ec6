#!/usr/bin/python3
"""The agent's costs, measured from outside: the built tarvix binary on stub ffmpeg/ffprobe, read
through /proc and driven over its HTTP API, with wrk against the agent and against nginx serving
the very bytes the agent answered. Prints figures only; nothing is asserted.

    agent_bench.py --tarvix build/tarvix --tools build/bench/agent/tools

BENCH_QUICK=1 is a smoke run (10/100 relays, 100 rules, short windows, one repetition);
BENCH_REPEAT=N overrides the number of repetitions (3 by default, medians reported).
"""

import argparse
import http.client
import json
import math
import multiprocessing
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PASSWORD = "bench password"
READY_LINE = b"admin panel is available at http://"

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
P = {
    "repeat": 1 if QUICK else 3,
    "relays": [10, 100] if QUICK else [10, 100, 1000],
    "cpu_window": 3 if QUICK else 20,  # seconds of CPU accounting with every relay on air
    "idle_window": 5 if QUICK else 30,  # seconds of wake-up counting with nothing to do
    "wrk_seconds": 2 if QUICK else 10,
    "wrk_connections": 16,
    "list_rules": 200,  # rules behind GET /api/rules
    "create_rules": 100 if QUICK else 1000,
    "fd_relays": 100 if QUICK else 1000,
    "fd_limit": 1024,
    "fd_wait": 60 if QUICK else 300,  # longest wait for the count of ffmpeg processes to settle
    "burst_settle": 5,  # seconds between the end of the load and the RSS reading
}
if os.environ.get("BENCH_REPEAT"):
    P["repeat"] = max(1, int(os.environ["BENCH_REPEAT"]))


def say(text):
    print(text, file=sys.stderr, flush=True)


# --- /proc -------------------------------------------------------------------------------------


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_field(pid, "VmRSS")


def threads(pid):
    return status_field(pid, "Threads")


def private_dirty_kib(pid):
    """Private dirty pages (KiB): the whole process's, and the agent's own, which leaves out what
    the shared libraries' mappings hold (their relocated data counts once per process too, but
    it is the libraries' and the same on every box)."""
    total = own = 0
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(maxsplit=5)
            if len(head) >= 5 and "-" in head[0] and ":" not in head[0]:
                name = head[5].strip() if len(head) == 6 else ""
            elif line.startswith("Private_Dirty:"):
                kib = int(line.split()[1])
                total += kib
                if not name.startswith("/") or name == os.path.realpath(f"/proc/{pid}/exe"):
                    own += kib
    return total, own


def libraries(pid):
    """The shared libraries the process has mapped, by file name."""
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(maxsplit=5)
            if len(parts) == 6 and ".so" in parts[5]:
                names.add(os.path.basename(parts[5].strip()))
    return sorted(names)


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state is [0], ppid [1])."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2 :].split()


def cpu_seconds(pid):
    """User and system time of every thread of the process, ended threads included."""
    f = stat_fields(pid)
    return (int(f[11]) + int(f[12])) / CLK_TCK


def run_slices(pid):
    """How often the process's threads have been put on a CPU: each wake-up counts once."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[2])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return total


def processes_of(exe, parent=None):
    """Live processes running the executable `exe` (children of `parent`, when given)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") != exe:
                continue
            f = stat_fields(name)
        except OSError:
            continue
        if f[0] != "Z" and (parent is None or int(f[1]) == parent):
            out.append(int(name))
    return out


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


# --- the agent -----------------------------------------------------------------------------------


class Client:
    """One keep-alive connection to the agent, carrying the session cookie."""

    def __init__(self, port, cookie=None, timeout=30):
        self.port, self.cookie, self.timeout = port, cookie, timeout
        self.conn = None

    def request(self, method, path, body=None):
        headers = {}
        if self.cookie:
            headers["Cookie"] = "tarvix_session=" + self.cookie
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body)
        # The agent may have closed an idle connection: a read is tried again once on a new one;
        # a change never is, since it may have been made.
        for attempt in (1, 2) if method == "GET" else (2,):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
                self.conn.request(method, path, body=data, headers=headers)
                reply = self.conn.getresponse()
                return reply.status, reply.headers, reply.read()
            except (OSError, http.client.HTTPException):
                self.close()
                if attempt == 2:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def rule(i, enabled=True):
    return {
        "id": f"r-{i:06x}",
        "name": f"camera {i}",
        "source": f"rtsp://viewer:secret@192.0.2.{i % 250 + 1}:554/Streaming/Channels/{i}01",
        "target": f"rtmp://live.example.net/app/stream-key-{i:05d}",
        "enabled": enabled,
        "transport": "tcp",
        "audio": "auto",
    }


class Agent:
    """The built agent on a free port, its settings and log in a temporary directory."""

    def __init__(self, opts, relays=0, ignore_term=False, nofile=None):
        self.opts = opts
        self.dir = tempfile.mkdtemp(prefix="tarvix-bench-")
        self.port = free_port()
        self.cookie = None
        settings = {"web": {"port": self.port}, "rules": [rule(i) for i in range(relays)]}
        path = os.path.join(self.dir, "config.json")
        with open(path, "w") as f:
            json.dump(settings, f)
        env = dict(os.environ, TARVIX_FFMPEG_DIR=opts.tools)
        env.pop("BENCH_FFMPEG_IGNORES_TERM", None)
        if ignore_term:
            env["BENCH_FFMPEG_IGNORES_TERM"] = "1"

        def limit_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.log_path = os.path.join(self.dir, "agent.log")
        self.started = time.monotonic()
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [opts.tarvix, "run", "-config", path],
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=log,
                preexec_fn=limit_files if nofile else None,
            )
        self.pid = self.proc.pid
        deadline = time.monotonic() + 600
        while READY_LINE not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                log = self.log().decode(errors="replace")
                self.close()
                raise RuntimeError("the agent did not start:\n" + log[-4000:])
            time.sleep(0.05)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def client(self, timeout=30):
        return Client(self.port, self.cookie, timeout)

    def setup(self, timeout=60):
        """Sets the password, which also logs in; keeps the session cookie."""
        client = Client(self.port, timeout=timeout)
        try:
            status, headers, body = client.request("POST", "/api/setup", {"password": PASSWORD})
        finally:
            client.close()
        cookie = re.search(r"tarvix_session=([^;]+)", headers.get("Set-Cookie", ""))
        if status != 200 or not cookie:
            raise RuntimeError(f"setup answered {status}: {body!r}")
        self.cookie = cookie.group(1)

    def states(self, client):
        status, _, body = client.request("GET", "/api/rules")
        if status != 200:
            raise RuntimeError(f"GET /api/rules answered {status}: {body!r}")
        return [r["status"]["state"] for r in json.loads(body)]

    def wait_on_air(self, count, limit=600):
        """Seconds from the agent's start until `count` relays are running, or None when that
        does not happen in time."""
        client = self.client()
        try:
            while time.monotonic() - self.started < limit:
                if self.states(client).count("running") >= count:
                    return time.monotonic() - self.started
                # Polled often while a short wait is likely, rarely while a long one drags on.
                time.sleep(min(5.0, max(0.2, (time.monotonic() - self.started) / 20)))
            return None
        finally:
            client.close()

    def stubs(self):
        return processes_of(os.path.realpath(os.path.join(self.opts.tools, "ffmpeg")), self.pid)

    def stop(self):
        """SIGTERM, then seconds until the process has ended."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)
        return time.monotonic() - t0

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The agent's children die with it; whatever outlives it by a second is reported and ended.
        stub = os.path.realpath(os.path.join(self.opts.tools, "ffmpeg"))
        left = []
        for _ in range(10):
            left = processes_of(stub)
            if not left:
                break
            time.sleep(0.1)
        if left:
            say(f"  ! {len(left)} stub ffmpeg processes outlived the agent; ending them")
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)


# --- measurements ----------------------------------------------------------------------------------


class Results:
    """Every figure of every repetition, with the load average when its measurement began."""

    def __init__(self):
        self.values = {}

    def add(self, key, value, load):
        self.values.setdefault(key, []).append((value, load))

    def median(self, key):
        vals = [v for v, _ in self.values.get(key, []) if v is not None and not math.isnan(v)]
        return statistics.median(vals) if vals else float("nan")

    def runs(self, key):
        def text(v):
            if v is None:
                return "-"
            return str(v) if isinstance(v, int) else f"{v:.3f}"

        return ", ".join(f"{text(v)} (load {l:.1f})" for v, l in self.values.get(key, []))


def measure_idle(opts, res):
    """An agent with no rules and no clients: its size, and how often it wakes up."""
    # A freshly built executable's pages are still dirty in the page cache, and would count as
    # the agent's own private dirty memory until they are written back.
    os.sync()
    load = load_average()
    agent = Agent(opts)
    try:
        agent.setup()
        time.sleep(2)
        rss, thr, fd = rss_kib(agent.pid), threads(agent.pid), fds(agent.pid)
        dirty, own = private_dirty_kib(agent.pid)
        libs = libraries(agent.pid)
        s0, c0, t0 = run_slices(agent.pid), cpu_seconds(agent.pid), time.monotonic()
        time.sleep(P["idle_window"])
        s1, c1, t1 = run_slices(agent.pid), cpu_seconds(agent.pid), time.monotonic()
        wake = (s1 - s0) / (t1 - t0)
        res.add("idle.rss", rss, load)
        res.add("idle.threads", thr, load)
        res.add("idle.fds", fd, load)
        res.add("idle.wakeups", wake, load)
        res.add("idle.cpu", 100 * (c1 - c0) / (t1 - t0), load)
        res.add("idle.dirty", dirty, load)
        res.add("idle.dirty_own", own, load)
        res.add("idle.libraries", len(libs), load)
        say(f"  idle: RSS {rss} KiB, {thr} threads, {fd} descriptors, {wake:.1f} wake-ups/s (load {load:.1f})")
        say(f"  idle after one login: private dirty {dirty} KiB, the agent's own {own} KiB; {len(libs)} libraries: "
            + " ".join(libs))
    finally:
        agent.stop()
        agent.close()


def measure_relays(opts, res, n):
    """n relays on air: size, threads, descriptors, CPU share, and the time an orderly stop takes."""
    load = load_average()
    agent = Agent(opts, relays=n)
    try:
        agent.setup()
        air = agent.wait_on_air(n)
        if air is None:
            say(f"  ! {n} relays: not all on air within the limit")
        time.sleep(2)
        rss, thr, fd = rss_kib(agent.pid), threads(agent.pid), fds(agent.pid)
        c0, t0 = cpu_seconds(agent.pid), time.monotonic()
        time.sleep(P["cpu_window"])
        c1, t1 = cpu_seconds(agent.pid), time.monotonic()
        share = 100 * (c1 - c0) / (t1 - t0)
        down = agent.stop()
        for key, value in (("rss", rss), ("threads", thr), ("fds", fd), ("cpu", share), ("stop", down)):
            res.add(f"relays{n}.{key}", value, load)
        res.add(f"relays{n}.air", air, load)
        say(
            f"  {n} relays: on air after {air if air is None else round(air, 1)} s, RSS {rss} KiB, "
            f"{thr} threads, {fd} descriptors, CPU {share:.2f} %, shutdown {down:.2f} s (load {load:.1f})"
        )
    finally:
        agent.close()

    load = load_average()
    agent = Agent(opts, relays=n, ignore_term=True)
    try:
        agent.setup()
        if agent.wait_on_air(n) is None:
            say(f"  ! {n} relays ignoring SIGTERM: not all on air within the limit")
        time.sleep(1)
        down = agent.stop()
        res.add(f"relays{n}.stop_ignoring", down, load)
        say(f"  {n} relays whose ffmpeg ignores SIGTERM: shutdown {down:.2f} s (load {load:.1f})")
    finally:
        agent.close()


def measure_fd_limit(opts, res):
    """Relays under a hard limit of fd_limit descriptors: how many get on air."""
    n, limit = P["fd_relays"], P["fd_limit"]
    load = load_average()
    agent = Agent(opts, relays=n, nofile=limit)
    try:
        t0 = time.monotonic()
        last, since = -1, t0
        while time.monotonic() - t0 < P["fd_wait"]:
            count = len(agent.stubs())
            if count != last:
                last, since = count, time.monotonic()
            elif count == n or time.monotonic() - since >= 10:
                break
            time.sleep(1)
        running = None
        try:
            agent.setup(timeout=60)
            client = agent.client(timeout=60)
            running = agent.states(client).count("running")
            client.close()
        except (OSError, http.client.HTTPException, RuntimeError) as e:
            say(f"  ! under {limit} descriptors the API did not answer ({e}); counting processes only")
        # Each rule's latest line tells how its latest attempt went.
        latest = dict(re.findall(rb"rule (r-[0-9a-f]{6}): ([^\n]*)", agent.log()))
        refused = sum(1 for text in latest.values() if b"too many open files" in text.lower())
        res.add("fd.processes", last, load)
        res.add("fd.running", running, load)
        res.add("fd.refused", refused, load)
        say(
            f"  {n} relays under {limit} descriptors: {last} ffmpeg processes, {running} running by "
            f"the API, {refused} rules whose latest attempt failed with \"too many open files\" (load {load:.1f})"
        )
        agent.stop()
    finally:
        agent.close()


def run_wrk(url, cookie, seconds, sample_pid=None):
    """wrk's request rate; also the peak thread count of sample_pid while it ran."""
    cmd = ["wrk", "-t2", f"-c{P['wrk_connections']}", f"-d{seconds}s", "--timeout", "10s"]
    cmd += ["-H", "Cookie: tarvix_session=" + cookie, url]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak = 0
    while proc.poll() is None:
        if sample_pid:
            peak = max(peak, threads(sample_pid))
        time.sleep(0.1)
    out = proc.stdout.read()
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    if not rate:
        raise RuntimeError("wrk printed no rate:\n" + out)
    if bad or errors:
        say(f"  ! {url}: {bad.group(0) if bad else ''} {errors.group(0) if errors else ''}")
    return float(rate.group(1)), peak


class Nginx:
    """nginx on a free loopback port serving files captured from the agent, with its headers."""

    def __init__(self, files):
        self.dir = tempfile.mkdtemp(prefix="tarvix-bench-nginx-")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "www"))
        os.makedirs(os.path.join(self.dir, "logs"))
        for name, data in files.items():
            with open(os.path.join(self.dir, "www", name), "wb") as f:
                f.write(data)
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read()
        # As root, nginx's workers would otherwise run as a user who cannot enter the temporary directory.
        conf = conf.replace("@USER@", "user root;" if os.geteuid() == 0 else "")
        conf = conf.replace("@PORT@", str(self.port)).replace("@BENCH@", HERE)
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", self.dir, "-c", path, "-e", "stderr", "-g", "daemon off;"],
            stdin=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("nginx did not start")
                time.sleep(0.05)

    def get(self, path, cookie):
        c = Client(self.port, cookie)
        try:
            return c.request("GET", path)
        finally:
            c.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the master takes its worker down with it
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


ENDPOINTS = (("state", "/api/state", "state.json"), ("page", "/", "index.html"), ("rules", "/api/rules", "rules.json"))


def measure_http(opts, res):
    """wrk against the agent (list_rules relays on air) and against nginx with the same bytes."""
    n = P["list_rules"]
    agent = Agent(opts, relays=n)
    nginx = None
    try:
        agent.setup()
        if agent.wait_on_air(n) is None:
            say(f"  ! {n} relays: not all on air within the limit")
        client = agent.client()
        files = {}
        for _, path, name in ENDPOINTS:
            status, _, body = client.request("GET", path)
            if status != 200:
                raise RuntimeError(f"GET {path} answered {status}")
            files[name] = body
        client.close()
        nginx = Nginx(files)
        for _, path, name in ENDPOINTS:
            status, _, body = nginx.get(path, agent.cookie)
            if status != 200 or body != files[name]:
                raise RuntimeError(f"nginx does not serve {path} as the agent does ({status})")
        res.add("http.rules_bytes", len(files["rules.json"]), 0)
        res.add("http.page_bytes", len(files["index.html"]), 0)

        time.sleep(3)
        before = rss_kib(agent.pid)
        peak = threads(agent.pid)
        for key, path, _ in ENDPOINTS:
            load = load_average()
            ours, thr = run_wrk(f"http://127.0.0.1:{agent.port}{path}", agent.cookie, P["wrk_seconds"], agent.pid)
            theirs, _ = run_wrk(f"http://127.0.0.1:{nginx.port}{path}", agent.cookie, P["wrk_seconds"])
            peak = max(peak, thr)
            res.add(f"http.{key}.tarvix", ours, load)
            res.add(f"http.{key}.nginx", theirs, load)
            res.add(f"http.{key}.ratio", ours / theirs, load)
            say(f"  GET {path}: tarvix {ours:.0f} req/s, nginx {theirs:.0f} req/s, ratio {ours / theirs:.3f} (load {load:.1f})")
        time.sleep(P["burst_settle"])
        after = rss_kib(agent.pid)
        res.add("http.threads_peak", peak, load)
        res.add("http.rss_before", before, load)
        res.add("http.rss_growth", after - before, load)
        say(f"  threads at most {peak} under load; RSS {before} KiB before, {after} KiB {P['burst_settle']} s after")
        agent.stop()
    finally:
        if nginx:
            nginx.close()
        agent.close()


def poll_state(port, cookie, stop, out):
    """Runs in a process of its own: GET /api/state back to back until told to stop."""
    client = Client(port, cookie)
    samples = []
    while not stop.is_set():
        t0 = time.monotonic()
        client.request("GET", "/api/state")
        samples.append((t0, time.monotonic() - t0))
    client.close()
    out.put(samples)


def measure_create(opts, res):
    """Rules created one after another through the API while another client reads the state."""
    n = P["create_rules"]
    load = load_average()
    agent = Agent(opts)
    try:
        agent.setup()
        stop, out = multiprocessing.Event(), multiprocessing.Queue()
        poller = multiprocessing.Process(target=poll_state, args=(agent.port, agent.cookie, stop, out))
        poller.start()
        time.sleep(0.5)
        client = agent.client()
        each = []
        t0 = time.monotonic()
        for i in range(n):
            body = rule(i, enabled=False)
            del body["id"]
            t = time.monotonic()
            status, _, reply = client.request("POST", "/api/rules", body)
            each.append(time.monotonic() - t)
            if status != 200:
                raise RuntimeError(f"POST /api/rules answered {status}: {reply!r}")
        t1 = time.monotonic()
        client.close()
        stop.set()
        samples = out.get(timeout=60)
        poller.join()
        during = [lat for start, lat in samples if t0 <= start <= t1]
        p99 = percentile(during, 99) * 1000
        tenth = max(1, n // 10)
        first = 1000 * sum(each[:tenth]) / tenth
        last = 1000 * sum(each[-tenth:]) / tenth
        res.add("create.total", t1 - t0, load)
        res.add("create.first_ms", first, load)
        res.add("create.last_ms", last, load)
        res.add("create.p99", p99, load)
        res.add("create.samples", len(during), load)
        say(
            f"  {n} rules created in {t1 - t0:.2f} s ({first:.1f} ms each for the first {tenth}, "
            f"{last:.1f} ms for the last {tenth}); GET /api/state p99 {p99:.1f} ms over "
            f"{len(during)} requests (load {load:.1f})"
        )
        agent.stop()
    finally:
        agent.close()


# --- the table ---------------------------------------------------------------------------------------


def table(res):
    m = res.median
    ns = P["relays"]
    big = ns[-1]
    idle_rss = m("idle.rss")
    per_relay_kb = (m(f"relays{big}.rss") - idle_rss) / big
    per_relay_fd = (m(f"relays{big}.fds") - m("idle.fds")) / big
    per_relay_thr = (m(f"relays{big}.threads") - m("idle.threads")) / big
    rows = [
        (
            "threads",
            f"{m('idle.threads'):.0f} idle; "
            + ", ".join(f"{m(f'relays{n}.threads'):.0f} with {n} relays" for n in ns)
            + f" ({per_relay_thr:.2f} per relay); at most {m('http.threads_peak'):.0f} under "
            f"{P['wrk_connections']} wrk connections with {P['list_rules']} relays",
        ),
        ("RSS per relay", f"{per_relay_kb:.1f} KB (({big} relays − idle) / {big}; idle {idle_rss / 1024:.1f} MB)"),
        (
            f"{big} relays",
            f"{m(f'relays{big}.rss') / 1024:.1f} MB RSS, {m(f'relays{big}.threads'):.0f} threads, "
            f"{m(f'relays{big}.cpu'):.2f} % of a core, all on air {m(f'relays{big}.air'):.1f} s after the "
            "start ("
            + ", ".join(
                f"{n}: {m(f'relays{n}.rss') / 1024:.1f} MB, {m(f'relays{n}.cpu'):.2f} %, {m(f'relays{n}.air'):.1f} s"
                for n in ns[:-1]
            )
            + ")",
        ),
        (
            f"relays on air under {P['fd_limit']} descriptors",
            f"{m('fd.processes'):.0f} of {P['fd_relays']} ("
            + ("the API did not answer" if math.isnan(m("fd.running")) else f"{m('fd.running'):.0f} running by the API")
            + "; "
            f"the latest attempt of {m('fd.refused'):.0f}: \"too many open files\"); "
            f"{per_relay_fd:.2f} descriptors per relay",
        ),
        (
            f"shutdown, {big} relays whose ffmpeg ignores SIGTERM",
            f"{m(f'relays{big}.stop_ignoring'):.2f} s (ffmpeg that honours SIGTERM: "
            + ", ".join(f"{n}: {m(f'relays{n}.stop'):.2f} s" for n in ns)
            + ")",
        ),
    ]
    for key, label in (
        ("state", "GET /api/state"),
        ("page", f"GET / ({m('http.page_bytes') / 1000:.0f} KB page)"),
        ("rules", f"GET /api/rules with {P['list_rules']} rules ({m('http.rules_bytes') / 1000:.0f} KB)"),
    ):
        rows.append(
            (
                f"{label}, tarvix/nginx req/s at {P['wrk_connections']} connections",
                f"{m(f'http.{key}.ratio'):.3f} ({m(f'http.{key}.tarvix'):.0f} / {m(f'http.{key}.nginx'):.0f})",
            )
        )
    n = P["create_rules"]
    rows += [
        (
            f"creating {n} rules through the API (disabled, one request after another)",
            f"{m('create.total'):.2f} s ({m('create.first_ms'):.1f} ms each for the first tenth, "
            f"{m('create.last_ms'):.1f} ms for the last); GET /api/state p99 {m('create.p99'):.1f} ms meanwhile",
        ),
        ("idle wake-ups", f"{m('idle.wakeups'):.1f} per second"),
        (
            "idle private dirty after one login (smaps)",
            f"{m('idle.dirty') / 1024:.2f} MB, of which the agent's own (heap, stacks, anonymous, program) "
            f"{m('idle.dirty_own') / 1024:.2f} MB; {m('idle.libraries'):.0f} shared libraries mapped",
        ),
        (
            "RSS left after a load burst",
            f"{m('http.rss_growth') / 1024:+.1f} MB ({P['burst_settle']} s after the wrk runs, "
            f"from {m('http.rss_before') / 1024:.1f} MB)",
        ),
    ]
    lines = ["| Figure | Now |", "|---|---|"]
    lines += [f"| {a} | {b} |" for a, b in rows]
    return "\n".join(lines)


def details(res):
    return "\n".join(f"  {key}: {res.runs(key)}" for key in res.values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarvix", required=True, help="the built agent")
    parser.add_argument("--tools", required=True, help="directory of the stub ffmpeg and ffprobe")
    opts = parser.parse_args()
    opts.tarvix = os.path.realpath(opts.tarvix)
    opts.tools = os.path.realpath(opts.tools)
    for path in (opts.tarvix, os.path.join(opts.tools, "ffmpeg"), os.path.join(opts.tools, "ffprobe")):
        if not os.access(path, os.X_OK):
            sys.exit(f"agent_bench: {path} is missing; build it first (make bench)")
    if not shutil.which("wrk"):
        sys.exit("agent_bench: wrk is missing (scripts/install-deps --bench installs it)")

    started = time.monotonic()
    say(f"agent benchmark: {'quick' if QUICK else 'full'} mode, {P['repeat']} repetition(s), {os.cpu_count()} CPUs")
    res = Results()
    for rep in range(1, P["repeat"] + 1):
        say(f"repetition {rep}/{P['repeat']}")
        steps = [lambda: measure_idle(opts, res)]
        steps += [lambda n=n: measure_relays(opts, res, n) for n in P["relays"]]
        steps += [lambda: measure_fd_limit(opts, res), lambda: measure_http(opts, res)]
        steps += [lambda: measure_create(opts, res)]
        for step in steps:
            t0 = time.monotonic()
            step()
            say(f"    ({time.monotonic() - t0:.0f} s)")
    print(f"\nMedians of {P['repeat']} run(s); every run with the 1-minute load average when it began:")
    print(details(res))
    print()
    print(table(res))
    print(f"\nbenchmark took {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
