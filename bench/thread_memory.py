#!/usr/bin/env python3
"""Memory after reading a long thread: the program's PSS once a 100,000-item thread has been read and 30 s have
passed with nothing to do, against its idle PSS (the floor).

Each run takes a fresh home and data folder, starts `korvanth --headless --port 0` and:
  idle        its PSS two seconds after its first answer (the floor);
  saved       a thread of 100,000 items (about 300 bytes of text each, as the page saves them) stored with
              db_session_messages_replace, then its PSS once 30 s have passed;
  read        the thread read back whole with db_session_messages (its answer checked), then its PSS once 30 s
              have passed: the figure, against the floor.

Usage: bench/thread_memory.py PATH/TO/korvanth [runs]
"""
import json
import statistics
import time

from headless_program import fresh_home, print_medians, program_and_runs, pss_kib, started

ITEMS = 100_000
QUIET = 30.0


def thread_items():
    text = "x" * 300
    items = []
    for i in range(ITEMS):
        item_id = f"item-{i}"
        payload = {"id": item_id, "kind": "message", "role": "user" if i % 2 == 0 else "assistant", "text": text}
        items.append({"sortIndex": i, "itemId": item_id, "kind": "message", "payloadJson": payload})
    return json.dumps(items)


def run(program, items_json):
    with fresh_home("korvanth-thread-memory-") as home, started(program, home) as app:
        time.sleep(2.0)
        idle = pss_kib(app.pid)
        session = "thread-memory"
        status, body = app.invoke("db_session_create", {"branchId": "branch-memory", "sessionId": session})
        if status != 200:
            raise RuntimeError(f"db_session_create answered {status}: {body[:200]}")
        status, body = app.invoke("db_session_messages_replace", {"sessionId": session, "itemsJson": items_json})
        if status != 200:
            raise RuntimeError(f"db_session_messages_replace answered {status}: {body[:200]}")
        time.sleep(QUIET)
        saved = pss_kib(app.pid)
        began = time.perf_counter()
        status, body = app.invoke("db_session_messages", {"sessionId": session})
        read_seconds = time.perf_counter() - began
        if status != 200 or len(json.loads(body)) != ITEMS:
            raise RuntimeError(f"db_session_messages answered {status} with {len(body)} bytes")
        right_after = pss_kib(app.pid)
        del body
        time.sleep(QUIET)
        read = pss_kib(app.pid)
        return idle, saved, right_after, read, read_seconds


def main():
    program, runs = program_and_runs()
    items_json = thread_items()
    print(f"thread: {ITEMS} items, {len(items_json) / 1e6:.1f} MB as saved")
    rows = [run(program, items_json) for _ in range(runs)]
    print_medians(rows, (("PSS idle (floor)", 0), (f"PSS saved, {QUIET:.0f} s later", 1), ("PSS right after the read", 2),
                         (f"PSS read, {QUIET:.0f} s later", 3)), 1 / 1024, "MiB")
    ratios = [row[3] / row[0] for row in rows]
    print(f"read, {QUIET:.0f} s later / idle: median {statistics.median(ratios):.2f}  "
          f"(runs: {', '.join(f'{r:.2f}' for r in ratios)})")
    print(f"read time median {statistics.median(row[4] for row in rows) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
