#!/usr/bin/env python3
"""Start-up, memory and idle CPU of the launcher against the bare WebKitGTK baseline, alternating runs.

  measure.py LAUNCHER BASELINE [RUNS] [IDLE_SECONDS] [--blur]

Both programs print "corvane-bench: start page loaded at S.NS" (CLOCK_MONOTONIC) when their first page has
finished loading. Each run gets a fresh HOME. Measured per run: exec -> first page loaded; resident memory of
the whole process tree (the program and the WebKit processes it started) after 5 s of idling; CPU time of
the tree over IDLE_SECONDS of idling. Prints medians and the launcher / baseline ratios.

With --blur, a click on the window's empty margin right after the load takes the keyboard focus out of the
start page's e-mail field: WebKit repaints a blinking caret for as long as the field has the focus, which
dominates the idle figure under a software-rendered display.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            kids.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    return kids


def tree(pid):
    kids, out, todo = children_map(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def rss_bytes(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/statm" % p) as f:
                total += int(f.read().split()[1]) * PAGE
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return total / CLK_TCK


def blur(pid):
    for _ in range(50):
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                             text=True).stdout.split()
        if ids:
            subprocess.run(["xdotool", "mousemove", "--window", ids[0], "20", "20", "click", "1"])
            return
        time.sleep(0.1)


def one_run(program, idle, unfocus):
    home = tempfile.mkdtemp(prefix="corvane-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache", LANG="C.UTF-8")
    start = time.monotonic_ns()
    proc = subprocess.Popen([program], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    loaded = None
    for line in proc.stderr:
        if line.startswith("corvane-bench: start page loaded at "):
            sec, nsec = line.rsplit(" ", 1)[1].strip().split(".")
            loaded = int(sec) * 10**9 + int(nsec)
            break
    if loaded is None:
        raise SystemExit("%s never reported its first page" % program)
    # Keep draining standard error so the program never blocks on a full pipe.
    import threading
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    if unfocus:
        blur(proc.pid)
    time.sleep(5)
    pids = tree(proc.pid)
    rss = rss_bytes(pids)
    cpu0 = cpu_seconds(tree(proc.pid))
    time.sleep(idle)
    cpu1 = cpu_seconds(tree(proc.pid))
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    return (loaded - start) / 1e6, rss / 2**20, (cpu1 - cpu0) / idle * 100


def main():
    unfocus = "--blur" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--blur"]
    launcher, baseline = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 7
    idle = float(args[3]) if len(args) > 3 else 30
    results = {launcher: [], baseline: []}
    for i in range(runs):
        for program in (baseline, launcher) if i % 2 else (launcher, baseline):
            r = one_run(program, idle, unfocus)
            results[program].append(r)
            print("run %d %-10s start %7.1f ms  rss %6.1f MiB  idle cpu %.3f%%" %
                  (i + 1, "launcher" if program == launcher else "baseline", *r), flush=True)
    med = {p: [statistics.median(col) for col in zip(*rs)] for p, rs in results.items()}
    l, b = med[launcher], med[baseline]
    print()
    print("medians over %d runs each%s launcher   baseline   ratio   target" %
          (runs, " (focus taken out of the page)" if unfocus else "      "))
    print("exec -> start page loaded    %8.1f ms %8.1f ms   %5.3f   <= 1.05" % (l[0], b[0], l[0] / b[0]))
    print("RSS of the tree after 5 s    %8.1f MiB%8.1f MiB  %5.3f   <= 1.10" % (l[1], b[1], l[1] / b[1]))
    print("CPU over %2.0f s idle           %8.3f %% %8.3f %%   %s   <= 0.1%% of a core" %
          (idle, l[2], b[2], ("%5.2f" % (l[2] / b[2])) if b[2] > 0 else "  n/a"))


if __name__ == "__main__":
    main()
