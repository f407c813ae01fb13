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
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BIG = 50 * 1024 * 1024


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for row in f:
            if row.startswith("Pss:"):
                return int(row.split()[1])
    return 0


class Program:
    def __init__(self, program, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), SHELL="/bin/sh")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("KORVANTH_PORT", None)
        began = time.perf_counter()
        self.child = subprocess.Popen([program, "--headless", "--port", "0"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, env=env, cwd=home)
        line = self.child.stdout.readline().decode().strip()
        address, self.token = line.split("/#token=")
        host, port = address.removeprefix("http://").split(":")
        self.host, self.port = host, int(port)
        status, _ = self.invoke("get_app_settings", {})
        if status != 200:
            raise RuntimeError(f"get_app_settings answered {status}")
        self.started = time.perf_counter() - began

    def invoke(self, command, args):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
        conn.request("POST", f"/invoke/{command}", body=json.dumps(args),
                     headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        answer = conn.getresponse()
        body = answer.read()
        conn.close()
        return answer.status, body

    def stop(self):
        self.child.send_signal(signal.SIGTERM)
        self.child.wait(timeout=30)


def run(program):
    home = tempfile.mkdtemp(prefix="korvanth-oversized-")
    try:
        first = Program(program, home)
        time.sleep(1.0)
        idle = pss_kib(first.child.pid)
        big = "k" * BIG
        answers = [
            first.invoke("set_codex_api_key", {"apiKey": big})[0],
            first.invoke("db_task_create", {"title": big})[0],
            first.invoke("rename_workspace", {"id": "none", "name": big})[0],
        ]
        time.sleep(1.0)
        after = pss_kib(first.child.pid)
        first.stop()
        again = Program(program, home)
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
