"""The program as the start benchmarks run it: `korvanth --headless --port 0` in a fresh home and data folder, its
address and token read from its first line, and its first command (get_app_settings) answered over the bridge.
Shared by the benchmark scripts that run the whole program."""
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
from contextlib import contextmanager


def print_medians(rows, columns, scale, unit):
    """One line per (name, index) of `columns`: the median of that column of `rows`, times `scale`, and each run's."""
    for name, index in columns:
        values = [row[index] * scale for row in rows]
        print(f"{name:24} median {statistics.median(values):8.1f} {unit}  (runs: {', '.join(f'{v:.1f}' for v in values)})")


def pss_kib(pid):
    """Proportional set size in KiB; 0 for a process that has gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for row in f:
                if row.startswith("Pss:"):
                    return int(row.split()[1])
    except OSError:
        pass
    return 0


class HeadlessProgram:
    """Started and answering once constructed: `addressed` is the time to its printed address, `started` the time
    to the answer of its first command."""

    def __init__(self, program, home, shell="/bin/sh"):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), SHELL=shell)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "KORVANTH_PORT"):
            env.pop(name, None)
        began = time.perf_counter()
        self.child = subprocess.Popen([program, "--headless", "--port", "0"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, env=env, cwd=home)
        try:
            line = self.child.stdout.readline().decode().strip()
            self.addressed = time.perf_counter() - began
            address, self.token = line.split("/#token=")
            host, port = address.removeprefix("http://").split(":")
            self.host, self.port = host, int(port)
            status, _ = self.invoke("get_app_settings", {})
            self.started = time.perf_counter() - began
            if status != 200:
                raise RuntimeError(f"get_app_settings answered {status}")
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.child.pid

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


def program_and_runs():
    """The program's path and the number of runs (default 5) from the command line; prints the load average."""
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"load average: {os.getloadavg()}")
    return sys.argv[1], runs


@contextmanager
def fresh_home(prefix):
    """A new home folder, removed with its contents afterwards."""
    home = tempfile.mkdtemp(prefix=prefix)
    try:
        yield home
    finally:
        shutil.rmtree(home, ignore_errors=True)


@contextmanager
def started(program, home):
    """The program started on `home` (as HeadlessProgram), stopped afterwards."""
    app = HeadlessProgram(program, home)
    try:
        yield app
    finally:
        app.stop()
