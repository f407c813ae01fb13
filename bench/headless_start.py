#!/usr/bin/env python3
"""Headless start: `korvanth --headless --port 0` to its first answered command (get_app_settings over the
bridge), with a fresh home and data folder each time, interleaved with its floor (starting and reaping a bare
program, /bin/true, from the same script). Also the program's idle PSS and the shared libraries it maps one second
after that answer.

A start makes a fresh database (one transaction, write-ahead log), which commands wait for; the time the disk
takes to sync such a file is printed beside, as a second floor: a fresh SQLite file in the same temporary folder,
journal_mode=WAL and one table created in one transaction, through Python's sqlite3.

Usage: bench/headless_start.py PATH/TO/korvanth [runs]
"""
import http.client
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def first_answer(program):
    home = tempfile.mkdtemp(prefix="korvanth-start-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), SHELL="/bin/bash")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    began = time.perf_counter()
    child = subprocess.Popen([program, "--headless", "--port", "0"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env, cwd=home)
    try:
        line = child.stdout.readline().decode().strip()
        address, token = line.split("/#token=")
        host, port = address.removeprefix("http://").split(":")
        conn = http.client.HTTPConnection(host, int(port))
        conn.request("POST", "/invoke/get_app_settings", body="{}",
                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        elapsed = time.perf_counter() - began
        if answer.status != 200:
            raise RuntimeError(f"get_app_settings answered {answer.status}")
        time.sleep(1.0)
        pss = 0
        with open(f"/proc/{child.pid}/smaps_rollup") as f:
            for row in f:
                if row.startswith("Pss:"):
                    pss = int(row.split()[1])
        with open(f"/proc/{child.pid}/maps") as f:
            libraries = {row.split()[-1] for row in f if ".so" in row.split()[-1]}
        return elapsed, pss, len(libraries)
    finally:
        child.send_signal(signal.SIGTERM)
        child.wait()
        shutil.rmtree(home, ignore_errors=True)


def floor():
    began = time.perf_counter()
    subprocess.run(["/bin/true"], check=True)
    return time.perf_counter() - began


def fresh_database():
    folder = tempfile.mkdtemp(prefix="korvanth-start-db-")
    try:
        began = time.perf_counter()
        conn = sqlite3.connect(os.path.join(folder, "fresh.db"), isolation_level=None)
        conn.execute("PRAGMA journal_mode = WAL")
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("CREATE TABLE items (id TEXT PRIMARY KEY, body TEXT NOT NULL)")
        conn.execute("COMMIT")
        conn.close()
        return time.perf_counter() - began
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    starts, floors, databases, psses, libs = [], [], [], [], []
    for _ in range(runs):
        floors.append(floor())
        databases.append(fresh_database())
        elapsed, pss, count = first_answer(program)
        starts.append(elapsed)
        psses.append(pss)
        libs.append(count)
    ms = lambda xs: f"median {statistics.median(xs) * 1000:.1f} ms (min {min(xs) * 1000:.1f}, max {max(xs) * 1000:.1f})"
    print(f"first answer: {ms(starts)}")
    print(f"floor (/bin/true): {ms(floors)}; ratio of the medians {statistics.median(starts) / statistics.median(floors):.1f}")
    print(f"fresh SQLite file (WAL, one table): {ms(databases)}")
    print(f"idle PSS: median {statistics.median(psses) / 1024:.1f} MB; shared libraries mapped: {max(libs)}")


if __name__ == "__main__":
    main()
