#!/usr/bin/env python3
"""Headless start: `korvanth --headless --port 0` to its first answered command (get_app_settings over the
bridge), with a fresh home and data folder each time, interleaved with its floor (starting and reaping a bare
program, /bin/true, from the same script). Also the idle PSS three seconds after that answer, of the program alone
and of the program with every process it started (the whole tree is what the machine pays; the program alone is
its floor: a fresh start with no Claude workspace starts no sidecar), and the shared libraries it maps.

A start makes a fresh database (one transaction, write-ahead log), which the commands that use it wait for
(get_app_settings does not); the time the disk takes to sync such a file is printed beside, as a second floor: a
fresh SQLite file in the same temporary folder, journal_mode=WAL and one table created in one transaction, through
Python's sqlite3. The time to the printed address is shown too.

Given more than one program (e.g. a build before and after a change), the runs alternate between them, each run
beside the same floors.

Usage: bench/headless_start.py PATH/TO/korvanth [PATH/TO/other/korvanth ...] [runs]
"""
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from headless_program import HeadlessProgram, pss_kib


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def first_answer(program):
    home = tempfile.mkdtemp(prefix="korvanth-start-")
    try:
        started = HeadlessProgram(program, home, shell="/bin/bash")
        try:
            # Long enough for a sidecar started at once to load its SDK on a busy machine.
            time.sleep(3.0)
            pss = pss_kib(started.pid)
            tree = pss + sum(pss_kib(pid) for pid in descendants(started.pid))
            with open(f"/proc/{started.pid}/maps") as f:
                libraries = {row.split()[-1] for row in f if ".so" in row.split()[-1]}
            return started.started, started.addressed, pss, tree, len(libraries)
        finally:
            started.stop()
    finally:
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
    args = sys.argv[1:]
    runs = int(args.pop()) if len(args) > 1 and args[-1].isdigit() else 15
    programs = [os.path.abspath(arg) for arg in args]
    floors, databases = [], []
    starts = {p: [] for p in programs}
    addresses = {p: [] for p in programs}
    psses = {p: [] for p in programs}
    trees = {p: [] for p in programs}
    libs = {p: [] for p in programs}
    for _ in range(runs):
        floors.append(floor())
        databases.append(fresh_database())
        for program in programs:
            elapsed, addressed, pss, tree, count = first_answer(program)
            starts[program].append(elapsed)
            addresses[program].append(addressed)
            psses[program].append(pss)
            trees[program].append(tree)
            libs[program].append(count)
    ms = lambda xs: f"median {statistics.median(xs) * 1000:.1f} ms (min {min(xs) * 1000:.1f}, max {max(xs) * 1000:.1f})"
    print(f"floor (/bin/true): {ms(floors)}")
    print(f"fresh SQLite file (WAL, one table): {ms(databases)}")
    for program in programs:
        if len(programs) > 1:
            print(program)
        print(f"first answer: {ms(starts[program])}; ratio of the medians to /bin/true "
              f"{statistics.median(starts[program]) / statistics.median(floors):.1f}")
        print(f"address printed: {ms(addresses[program])}")
        alone, whole = statistics.median(psses[program]), statistics.median(trees[program])
        print(f"idle PSS, program and its children: median {whole / 1024:.1f} MB (max {max(trees[program]) / 1024:.1f}); "
              f"program alone (floor): {alone / 1024:.1f} MB; ratio {whole / alone:.2f}; "
              f"shared libraries mapped: {max(libs[program])}")


if __name__ == "__main__":
    main()
