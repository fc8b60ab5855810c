#!/usr/bin/env python3
"""Start-up and idle cost of the desktop program, measured on the built program under Xvfb.

Start-up: the program is started N times (each time with no process of it left over) and its
standard error is read with arrival times. The steps are the lines the program writes on its own:
"[sidecar] … listening" (the server's hand-shake is on its way), "[app] window main shown" (the
window's first exposure), "[page] [perf] first paint" (the page's first contentful paint) and
"[page] [connection] ready on port" (the page holds the server's connection). Two series: a
data folder used before (a user starting the program again) and a new one each time (the very
first start, web profile created).

Idle: one program left open on its page with nothing live; after a settling time every process of
its tree (the program, the web engine's processes, the server) is sampled over a window: CPU as a
share of one core (from the scheduler's run time of every thread), resident memory (RSS, shared
pages counted in every process) and the proportional set size (PSS, each page counted once).

    python3 e2e/bench/desktop_bench.py --bin build-bench/desktop/quillon [--runs 10] [--idle 20]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

STEPS = [
    ("server hand-shake logged", re.compile(r"^\[sidecar\] .*quillon sidecar listening on")),
    ("window shown", re.compile(r"^\[app\] window main shown")),
    ("page's first paint", re.compile(r"^\[page\] \[perf\] first paint")),
    ("connection at the page", re.compile(r"^\[page\] \[connection\] ready on port")),
]


def start_xvfb():
    # -noreset, as scripts/with-display.sh: each run's program is the server's last client when it
    # quits, and a server that resets then refuses the next run's first connections.
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        display += chunk
    os.close(r)
    return proc, ":" + display.decode().strip()


def environment(home, display):
    env = dict(os.environ)
    for v in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
        env[v] = home
    env["DISPLAY"] = display
    env["SDL_AUDIODRIVER"] = "dummy"
    # An update check (a build with -DQUILLON_TEST_KNOBS=ON) goes to a closed local port, not the feed.
    env["QUILLON_UPDATE_FEED"] = "http://127.0.0.1:9/latest.json"
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("QUILLON_NO_PARENT_WATCH", None)
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"  # Chromium's sandbox cannot run as root
    return env


class Run:
    """One started program, its standard error read with arrival times."""

    def __init__(self, binary, env):
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.times = {}
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            now = time.monotonic() - self.t0
            line = raw.decode("utf-8", "replace")
            with self.cv:
                self.lines.append(line)
                for name, pattern in STEPS:
                    if name not in self.times and pattern.search(line):
                        self.times[name] = now
                self.cv.notify_all()

    def wait_steps(self, timeout=60):
        with self.cv:
            return self.cv.wait_for(lambda: len(self.times) == len(STEPS), timeout)

    def server_pid(self):
        for pid in tree(self.proc.pid):
            if comm(pid) == "quillon-server":
                return pid
        return None

    def stop(self):
        server = self.server_pid()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        deadline = time.monotonic() + 10
        while server and alive(server) and time.monotonic() < deadline:
            time.sleep(0.05)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def comm(pid):
    return read(f"/proc/{pid}/comm").strip()


def alive(pid):
    stat = read(f"/proc/{pid}/stat")
    return bool(stat) and stat[stat.rfind(")") + 2] != "Z"


def tree(root):
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            stat = read(f"/proc/{d}/stat")
            if stat:
                parents[int(d)] = int(stat[stat.rfind(")") + 2:].split()[1])
    out = [root]
    for pid in sorted(parents):
        p = pid
        while p in parents and p not in (0, 1):
            p = parents[p]
            if p == root:
                out.append(pid)
                break
    return out


def run_ns(pid):
    total = 0
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            s = read(f"/proc/{pid}/task/{t}/schedstat").split()
            if s:
                total += int(s[0])
    except OSError:
        pass
    return total


def rss_mib(pid):
    m = re.search(r"VmRSS:\s+(\d+) kB", read(f"/proc/{pid}/status"))
    return int(m.group(1)) / 1024 if m else 0.0


def pss_mib(pid):
    """The proportional set size: shared pages divided among the processes that map them, so the
    tree's sum counts the engine's libraries and the zygotes' forked pages once."""
    m = re.search(r"^Pss:\s+(\d+) kB", read(f"/proc/{pid}/smaps_rollup"), re.M)
    return int(m.group(1)) / 1024 if m else 0.0


def parent(pid):
    stat = read(f"/proc/{pid}/stat")
    return int(stat[stat.rfind(")") + 2:].split()[1]) if stat else 0


def label(pid, root):
    """The process's part: the program, the server, or a web engine process by its --type; the
    engine forks its renderers from a zygote, so a "zygote" below another zygote is a renderer."""
    cmdline = read(f"/proc/{pid}/cmdline").split("\0")
    name = comm(pid)
    kind = next((a.split("=", 1)[1] for a in cmdline if a.startswith("--type=")), "")
    if not kind:
        return name
    depth, p = 0, pid
    while p not in (0, 1, root):
        p = parent(p)
        depth += 1
    if kind == "zygote" and depth >= 2:
        kind = "renderer"
    return f"web engine: {kind}"


def startup(binary, display, runs, fresh):
    series = {name: [] for name, _ in STEPS}
    home = tempfile.mkdtemp(prefix="quillon-bench-")
    try:
        for i in range(runs + (0 if fresh else 1)):
            if fresh:
                shutil.rmtree(home)
                os.makedirs(home)
            run = Run(binary, environment(home, display))
            ok = run.wait_steps()
            run.stop()
            if not ok:
                sys.exit("the program did not reach every step:\n" + "".join(run.lines[-30:]))
            if not fresh and i == 0:
                continue  # the first start made the data folder
            for name, t in run.times.items():
                series[name].append(t * 1000)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return series


def idle(binary, display, settle, window):
    home = tempfile.mkdtemp(prefix="quillon-bench-")
    run = Run(binary, environment(home, display))
    try:
        if not run.wait_steps():
            sys.exit("the program did not start")
        time.sleep(settle)
        pids = tree(run.proc.pid)
        before = {p: run_ns(p) for p in pids}
        t = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - t
        rows = []
        for p in pids:
            if alive(p):
                rows.append((label(p, run.proc.pid), p, (run_ns(p) - before[p]) / 1e9 / elapsed * 100, rss_mib(p),
                             pss_mib(p)))
        return rows
    finally:
        run.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--idle", type=float, default=20)
    args = ap.parse_args()
    xvfb, display = start_xvfb()
    try:
        print(f"# desktop program start-up, {args.runs} runs each, under Xvfb ({os.cpu_count()} cores)\n")
        print("| step (ms after the program was started) | median | min | max | new data folder: median |")
        print("|---|---:|---:|---:|---:|")
        again = startup(args.bin, display, args.runs, fresh=False)
        first = startup(args.bin, display, args.runs, fresh=True)
        for name, _ in STEPS:
            a, f = again[name], first[name]
            print(f"| {name} | {statistics.median(a):.0f} | {min(a):.0f} | {max(a):.0f} | {statistics.median(f):.0f} |")
        rows = idle(args.bin, display, args.settle, args.idle)
        print(f"\n# idle, UI open and nothing live: {args.idle:.0f} s after {args.settle:.0f} s of settling\n")
        print("| process | CPU (% of a core) | RSS (MiB) | PSS (MiB) |")
        print("|---|---:|---:|---:|")
        for name, pid, cpu, rss, pss in rows:
            print(f"| {name} | {cpu:.2f} | {rss:.1f} | {pss:.1f} |")
        print(f"| **whole tree** | **{sum(r[2] for r in rows):.2f}** | **{sum(r[3] for r in rows):.1f}** "
              f"| **{sum(r[4] for r in rows):.1f}** |")
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
