#!/usr/bin/python3
"""The admin server's HTTPS costs, measured from outside: the built tarvix binary with its own
self-signed certificate, against nginx serving the same bytes with the same certificate and key,
both driven by wrk. Prints figures only; nothing is asserted.

    tls_bench.py --tarvix build/tarvix

Figures (medians of BENCH_REPEAT runs, 3 by default; BENCH_QUICK=1 is a short smoke run):
  - GET /api/state over one TLS keep-alive connection per wrk connection (16): requests/s;
  - the same with "Connection: close", so that every request is a new TLS connection with a full
    handshake: new connections/s;
  - the agent's resident memory idle after its start, with HTTPS off and on.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
REPEAT = int(os.environ.get("BENCH_REPEAT", "1" if QUICK else "3"))
SECONDS = 2 if QUICK else 10
CONNECTIONS = 16
IDLE_SETTLE = 2 if QUICK else 5  # seconds after the start before the idle memory reading


def say(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wait_port(port, proc, what):
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not start")
            time.sleep(0.05)


class Agent:
    """tarvix on a free port with a settings directory of its own; HTTPS self-signed or off."""

    def __init__(self, tarvix, directory, tls):
        self.port = free_port()
        self.dir = directory
        web = {"bind": "127.0.0.1", "port": self.port}
        if tls:
            web["tls"] = {"mode": "self-signed"}
        self.config = os.path.join(directory, "config.json")
        with open(self.config, "w") as f:
            json.dump({"web": web}, f)
        self.proc = subprocess.Popen(
            [tarvix, "run", "-config", self.config],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env={**os.environ, "TARVIX_CONFIG": ""},
        )
        self.pid = self.proc.pid
        wait_port(self.port, self.proc, "tarvix")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Nginx:
    """nginx over TLS with the agent's certificate, serving the agent's /api/state bytes."""

    def __init__(self, cert, key, state):
        self.dir = tempfile.mkdtemp(prefix="tarvix-bench-nginx-tls-")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "www"))
        os.makedirs(os.path.join(self.dir, "logs"))
        with open(os.path.join(self.dir, "www", "state.json"), "wb") as f:
            f.write(state)
        with open(os.path.join(HERE, "nginx-tls.conf.in")) as f:
            conf = f.read()
        conf = conf.replace("@USER@", "user root;" if os.geteuid() == 0 else "")
        conf = conf.replace("@PORT@", str(self.port)).replace("@CERT@", cert).replace("@KEY@", key)
        conf = conf.replace("@HEADERS@", os.path.join(HERE, "..", "agent", "headers.conf"))
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", self.dir, "-c", path, "-e", "stderr", "-g", "daemon off;"],
            stdin=subprocess.DEVNULL,
        )
        wait_port(self.port, self.proc, "nginx")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def get(port, cafile, path):
    ctx = ssl.create_default_context(cafile=cafile)
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def run_wrk(url, close):
    cmd = ["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{SECONDS}s", "--timeout", "10s"]
    if close:
        cmd += ["-H", "Connection: close"]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not rate:
        raise RuntimeError("wrk printed no rate:\n" + out)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    if bad or errors:
        say(f"  ! {url}: {bad.group(0) if bad else ''} {errors.group(0) if errors else ''}")
    return float(rate.group(1))


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tarvix", required=True)
    args = ap.parse_args()
    for tool in ("wrk", "/usr/sbin/nginx"):
        if not shutil.which(tool):
            sys.exit(f"tls_bench: {tool} is missing (scripts/install-deps --bench installs it)")
    tarvix = os.path.abspath(args.tarvix)
    figures = {k: [] for k in ("keepalive", "keepalive_nginx", "handshakes", "handshakes_nginx",
                               "rss_off", "rss_on", "anon_off", "anon_on")}
    for run in range(REPEAT):
        say(f"run {run + 1} of {REPEAT}")
        with tempfile.TemporaryDirectory(prefix="tarvix-bench-tls-") as d:
            # Idle memory: the same settings directory, HTTPS off, then on (the pair made by a
            # first start, so that the reading is of a start that only reads it, as every later
            # one does).
            first = Agent(tarvix, d, tls=True)
            first.close()
            # RssAnon is the agent's own memory; the rest of RSS is mapped files, mostly library
            # code shared with every other process that uses them.
            for key, tls in (("off", False), ("on", True)):
                a = Agent(tarvix, d, tls=tls)
                time.sleep(IDLE_SETTLE)
                figures["rss_" + key].append(status_kib(a.pid, "VmRSS"))
                figures["anon_" + key].append(status_kib(a.pid, "RssAnon"))
                a.close()
            say(f"  idle RSS: HTTPS off {figures['rss_off'][-1]} KiB ({figures['anon_off'][-1]} KiB anonymous), "
                f"on {figures['rss_on'][-1]} KiB ({figures['anon_on'][-1]} KiB anonymous)")

            agent = Agent(tarvix, d, tls=True)
            cert, key = os.path.join(d, "tls-cert.pem"), os.path.join(d, "tls-key.pem")
            nginx = None
            try:
                status, state = get(agent.port, cert, "/api/state")
                if status != 200:
                    raise RuntimeError(f"GET /api/state answered {status}")
                nginx = Nginx(cert, key, state)
                status, theirs = get(nginx.port, cert, "/api/state")
                if status != 200 or theirs != state:
                    raise RuntimeError(f"nginx does not serve /api/state as the agent does ({status})")
                for name, close in (("keepalive", False), ("handshakes", True)):
                    load = load_average()
                    ours = run_wrk(f"https://127.0.0.1:{agent.port}/api/state", close)
                    other = run_wrk(f"https://127.0.0.1:{nginx.port}/api/state", close)
                    figures[name].append(ours)
                    figures[name + "_nginx"].append(other)
                    say(f"  {name}: tarvix {ours:.0f}/s, nginx {other:.0f}/s, ratio {ours / other:.3f} (load {load:.1f})")
            finally:
                if nginx:
                    nginx.close()
                agent.close()

    m = {k: statistics.median(v) for k, v in figures.items()}
    print(f"| HTTPS figure (median of {REPEAT}) | tarvix | nginx, same certificate | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| GET /api/state, keep-alive, {CONNECTIONS} wrk connections | {m['keepalive']:.0f} req/s "
          f"| {m['keepalive_nginx']:.0f} req/s | {m['keepalive'] / m['keepalive_nginx']:.3f} | >= 0.5 |")
    print(f"| new TLS connections (Connection: close), {CONNECTIONS} wrk connections | {m['handshakes']:.0f} /s "
          f"| {m['handshakes_nginx']:.0f} /s | {m['handshakes'] / m['handshakes_nginx']:.3f} | >= 0.5 |")
    growth = (m["rss_on"] - m["rss_off"]) / 1024
    print(f"| idle RSS, HTTPS off -> on | {m['rss_off'] / 1024:.1f} MB -> {m['rss_on'] / 1024:.1f} MB "
          f"| | {growth:+.2f} MB | <= +1 MB |")
    anon = (m["anon_on"] - m["anon_off"]) / 1024
    print(f"| idle anonymous memory (RssAnon), HTTPS off -> on | {m['anon_off'] / 1024:.1f} MB -> "
          f"{m['anon_on'] / 1024:.1f} MB | | {anon:+.2f} MB | |")
    print("runs: " + json.dumps(figures))


if __name__ == "__main__":
    main()
