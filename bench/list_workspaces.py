#!/usr/bin/env python3
"""list_workspaces with a long list: what one call costs with 10,000 workspaces, half of their folders missing.

Each run writes a fresh data folder whose workspaces.json holds 5,000 main workspaces on plain folders, each with
its primary worktree entry (10,000 entries; every second folder does not exist), starts `korvanth --headless
--port 0` on it and, interleaved:
  floor       app_version, the bridge's round trip for a command that does nothing;
  first       the first list_workspaces after the start (the branch rows are filled in once);
  list        list_workspaces again, 5 calls, the median;
  missing     the same, with every folder missing (the present ones removed), the median of 5 calls.

Usage: bench/list_workspaces.py PATH/TO/korvanth [runs]
"""
import json
import os
import shutil
import statistics
import time
import uuid

from headless_program import fresh_home, print_medians, program_and_runs, started

MAINS = 5000


def write_list(home):
    folders = os.path.join(home, "folders")
    entries = []
    for i in range(MAINS):
        path = os.path.join(folders, f"w{i}")
        if i % 2 == 0:
            os.makedirs(path)
        main = str(uuid.uuid4())
        entries.append({"id": main, "name": f"w{i}", "path": path, "kind": "main"})
        entries.append({"id": str(uuid.uuid4()), "name": "main", "path": path, "kind": "worktree", "parentId": main,
                        "worktree": {"branch": "main", "isPrimary": True}})
    data = os.path.join(home, "data", "com.korvanth")
    os.makedirs(data, mode=0o700)
    with open(os.path.join(data, "workspaces.json"), "w") as f:
        json.dump(entries, f)
    return folders


def timed(program, command):
    began = time.perf_counter()
    status, body = program.invoke(command, {})
    if status != 200:
        raise RuntimeError(f"{command} answered {status}: {body[:200]}")
    return time.perf_counter() - began, len(body)


def run(program_path):
    with fresh_home("korvanth-list-") as home:
        folders = write_list(home)
        with started(program_path, home) as program:
            floor = statistics.median(timed(program, "app_version")[0] for _ in range(5))
            first, size = timed(program, "list_workspaces")
            listed = statistics.median(timed(program, "list_workspaces")[0] for _ in range(5))
            shutil.rmtree(folders)
            missing = statistics.median(timed(program, "list_workspaces")[0] for _ in range(5))
        return floor, first, listed, missing, size


def main():
    program, runs = program_and_runs()
    rows = [run(program) for _ in range(runs)]
    print_medians(rows, (("floor (app_version)", 0), ("first list", 1), ("list", 2), ("list, all missing", 3)), 1000, "ms")
    print(f"answer size: {rows[0][4]} bytes, {2 * MAINS} workspaces")


if __name__ == "__main__":
    main()
