#!/bin/bash
# Whole-process figures of the git panel on large working trees, through the running program's bridge, with
# the git command line on the same trees in the same run as the floor:
#   - "small": 20 committed files, one of them edited, and one untracked file;
#   - "log":   a repository with one untracked 85 MB log file;
#   - "many":  a repository with 20,000 small untracked files in 100 folders;
#   - "both":  20,000 committed files in 200 folders, 500 of them edited, and the 20,000 untracked files of "many";
#   - "stall": a pull from a remote that accepts and never answers, and how long list_workspaces and the
#              status of another workspace take meanwhile.
# For each tree: the median of 5 calls of get_git_status and get_git_diffs (the workspace has its branch row,
# so the status goes through the branch file-change ledger as in use), the median of 5 runs of the git
# command lines that answer the same question (for the status, each run right after one of ours), and the program's
# peak resident memory (VmHWM). Each git command line is timed on its own, run directly (no shell in between), and
# the two are added up; the status line also shows `git status --porcelain=v2 -uall` alone ("status"), which lists
# the same files without their line counts.
#
# usage: bench/git_large_trees.sh [path to a Release build of korvanth]   (default build/release/korvanth)
set -euo pipefail

program=${1:-build/release/korvanth}
program=$(realpath "$program")
work=$(mktemp -d /tmp/korvanth-bench-XXXXXX)
server_pid=""
stalled_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$stalled_pid" ] && kill "$stalled_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_DATA_HOME="$work/data" GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
mkdir -p "$HOME"
git config --global user.name Bench
git config --global user.email bench@example.com
git config --global init.defaultBranch main

# --- the trees -------------------------------------------------------------------------------------------
make_base() {
  git init -q "$1"
  for i in $(seq 1 20); do seq 1 50 > "$1/tracked-$i.txt"; done
  git -C "$1" add -A
  git -C "$1" commit -qm base
}
make_base "$work/small"
seq 1 60 > "$work/small/tracked-3.txt"
seq 1 10 > "$work/small/new.txt"
make_base "$work/log"
# 85 MB of log lines.
python3 - "$work/log/build.log" <<'EOF'
import sys
line = b"2024-01-01T00:00:00Z INFO worker 17 finished a step of the long-running job, all is well\n"
with open(sys.argv[1], "wb") as f:
    f.write(line * (85 * 1024 * 1024 // len(line)))
EOF
make_base "$work/many"
for d in $(seq -w 1 100); do
  mkdir -p "$work/many/gen/d$d"
  for f in $(seq -w 1 200); do printf 'line one\nline two\nline three\n' > "$work/many/gen/d$d/f$f.txt"; done
done
git init -q "$work/both"
python3 - "$work/both" <<'EOF'
import os, sys
root = sys.argv[1]
for d in range(200):
    os.makedirs(f"{root}/src/d{d:03}")
    for f in range(100):
        with open(f"{root}/src/d{d:03}/f{f:03}.txt", "w") as out:
            out.write("".join(f"line {i} of {d}/{f}\n" for i in range(30)))
EOF
sleep 1  # the index written a second after the files: nothing counts as racily clean
git -C "$work/both" add -A
git -C "$work/both" -c gc.auto=0 commit -qm base
git -C "$work/both" gc -q
python3 - "$work/both" <<'EOF'
import os, sys
root = sys.argv[1]
for k in range(500):
    d, f = k % 200, (k // 200) * 37 % 100
    text = "".join(f"line {i} of {d}/{f}\n" for i in range(30)).replace(f"line 5 of {d}/{f}", "changed")
    with open(f"{root}/src/d{d:03}/f{f:03}.txt", "w") as out:
        out.write(text + "added\n")
EOF
cp -r "$work/many/gen" "$work/both/gen"
make_base "$work/pulling"
make_base "$work/other"
echo "changed" >> "$work/other/tracked-1.txt"
sleep 1  # the index written a second before anything is timed: nothing counts as racily clean

# --- the program -----------------------------------------------------------------------------------------
"$program" --headless --port 0 > "$work/program.out" 2> "$work/program.err" &
server_pid=$!
for _ in $(seq 1 200); do grep -q token "$work/program.out" 2>/dev/null && break; sleep 0.05; done
url=$(head -1 "$work/program.out")
port=$(echo "$url" | sed -E 's|http://127.0.0.1:([0-9]+)/.*|\1|')
token=${url##*token=}

invoke() {  # command, JSON body; prints the seconds the call took, the answer goes to $work/answer
  curl -s -o "$work/answer" -w '%{time_total}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -X POST "http://127.0.0.1:$port/invoke/$1" -d "$2"
}
add_workspace() {
  invoke add_workspace "{\"path\":\"$1\",\"githubId\":\"\"}" > /dev/null
  sed -E 's/.*"id":"([^"]+)".*/\1/' "$work/answer"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() {  # runs the command and prints the seconds it took; the clock is bash's own, no process is started for it
  local start end
  start=$EPOCHREALTIME
  "$@" > /dev/null 2>&1 || true
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
peak_mb() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-6s %-15s %10s %10s %7s %12s %10s %7s\n' tree command korvanth git ratio answer status ratio
for tree in small log many both; do
  id=$(add_workspace "$work/$tree")
  for command in get_git_status get_git_diffs; do
    if [ $command = get_git_status ]; then
      # Ours and git's, one after the other, five times.
      : > "$work/ours.times"
      : > "$work/floor.times"
      : > "$work/status.times"
      for _ in 1 2 3 4 5; do
        { invoke $command "{\"workspaceId\":\"$id\"}"; echo; } >> "$work/ours.times"
        status=$(timed git -C "$work/$tree" status --porcelain=v2 -uall)
        echo "$status" >> "$work/status.times"
        awk -v a="$status" -v b="$(timed git -C "$work/$tree" diff HEAD --numstat)" 'BEGIN { printf "%.4f\n", a + b }' \
          >> "$work/floor.times"
      done
      ours=$(median < "$work/ours.times")
      size=$(stat -c %s "$work/answer")
      floor=$(median < "$work/floor.times")
      status=$(median < "$work/status.times")
    else
      ours=$(for _ in 1 2 3 4 5; do invoke $command "{\"workspaceId\":\"$id\"}"; echo; done | median)
      size=$(stat -c %s "$work/answer")
      # git's own patches of the same files: untracked ones marked intent-to-add in a copy of the index,
      # big ones shown as binary as ours are.
      cp "$work/$tree/.git/index" "$work/index.$tree"
      GIT_INDEX_FILE="$work/index.$tree" git -C "$work/$tree" add -N -A
      floor=$(for _ in 1 2 3 4 5; do
        timed env GIT_INDEX_FILE="$work/index.$tree" git -C "$work/$tree" -c core.bigFileThreshold=8m diff HEAD
      done | median)
    fi
    if [ $command = get_git_status ]; then
      printf '%-6s %-15s %9.3fs %9.3fs %6sx %10s B %9.3fs %6sx\n' $tree $command "$ours" "$floor" \
        "$(ratio "$ours" "$floor")" "$size" "$status" "$(ratio "$ours" "$status")"
    else
      printf '%-6s %-15s %9.3fs %9.3fs %6sx %10s B\n' $tree $command "$ours" "$floor" "$(ratio "$ours" "$floor")" "$size"
    fi
  done
  echo "       peak resident memory of the program so far: $(peak_mb) MB"
done

# --- a pull from a remote that never answers ----------------------------------------------------------------
python3 - "$work/stalled.port" <<'EOF' &
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept()
    held.append(c)  # accepted, read from by nobody, never answered
EOF
stalled_pid=$!
for _ in $(seq 1 100); do [ -s "$work/stalled.port" ] && break; sleep 0.05; done
stalled_port=$(cat "$work/stalled.port")
git -C "$work/pulling" remote add origin "git://127.0.0.1:$stalled_port/repo.git"
git -C "$work/pulling" config branch.main.remote origin
git -C "$work/pulling" config branch.main.merge refs/heads/main
pulling=$(add_workspace "$work/pulling")
other=$(add_workspace "$work/other")
(invoke pull_git "{\"workspaceId\":\"$pulling\"}" > "$work/pull.seconds"; cp "$work/answer" "$work/pull.answer") &
pull_job=$!
sleep 2
printf 'while a pull waits on a silent remote: list_workspaces %ss, get_git_status of another workspace %ss\n' \
  "$(invoke list_workspaces '{}')" "$(invoke get_git_status "{\"workspaceId\":\"$other\"}")"
wait $pull_job
printf 'the pull answered after %ss: %s\n' "$(cat "$work/pull.seconds")" "$(cat "$work/pull.answer")"
