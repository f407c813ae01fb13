#!/usr/bin/env python3
"""Oversized values: what a 50 MB value sent to the program costs afterwards.

Each run takes a fresh home and data folder and, interleaved:
  start       `korvanth --headless --port 0` to its first answered command (get_app_settings): the floor;
  big values  the same program sent a 50 MB API key (set_codex_api_key), a 50 MB task title (db_task_create) and a
              50 MB workspace name (rename_workspace of an unknown id), each answered; its PSS one second after the
              last answer, against its idle PSS before them (the floor);
  restart     the program stopped and started again on the folder the big values were sent to, to its first
              answered command, against the fresh start above.

Usage: bench/oversized_values.py PATH/TO/korvanth [runs]
"""
import shutil
import statistics
import sys
import tempfile
import time

from headless_program import HeadlessProgram, pss_kib

BIG = 50 * 1024 * 1024


def run(program):
    home = tempfile.mkdtemp(prefix="korvanth-oversized-")
    try:
        first = HeadlessProgram(program, home)
        time.sleep(1.0)
        idle = pss_kib(first.pid)
        big = "k" * BIG
        answers = [
            first.invoke("set_codex_api_key", {"apiKey": big})[0],
            first.invoke("db_task_create", {"title": big})[0],
            first.invoke("rename_workspace", {"id": "none", "name": big})[0],
        ]
        time.sleep(1.0)
        after = pss_kib(first.pid)
        first.stop()
        again = HeadlessProgram(program, home)
        restarted = again.started
        again.stop()
        return first.started, restarted, idle, after, answers
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rows = [run(program) for _ in range(runs)]
    start = statistics.median(r[0] for r in rows)
    restart = statistics.median(r[1] for r in rows)
    idle = statistics.median(r[2] for r in rows)
    after = statistics.median(r[3] for r in rows)
    print(f"answers to the 50 MB values: {rows[0][4]}")
    print(f"start (floor) {start * 1000:.0f} ms, restart after the values {restart * 1000:.0f} ms, "
          f"ratio {restart / start:.2f}")
    print(f"idle PSS (floor) {idle / 1024:.1f} MiB, one second after the values {after / 1024:.1f} MiB, "
          f"ratio {after / idle:.2f}")


if __name__ == "__main__":
    main()
