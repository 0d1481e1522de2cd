#!/bin/sh
# Start-up benchmark of the native release agent, side by side with
# /bin/true and with a floor program (one write, one exit, no C library).
# It runs on x86-64 only: figures under emulation would mean nothing, so of
# the other targets it reports the sizes.
# Prints a table, writes it to build/bench/results.txt and puts it in
# bench/README.md in place of the previous figures. It measures; it asserts
# nothing.
set -eu
cd "$(dirname "$0")/.."

agent=build/native/quorvane-agent
floor=build/native/bench/startup_floor
windows_agent=build/windows/quorvane-agent.exe
arm64_agent=build/linux-arm64/quorvane-agent
out=build/bench
runs=${BENCH_RUNS:-2000}
mkdir -p "$out"

# One fixed, small environment for the counted figures: glibc's start-up
# reads every environment variable, so the caller's would change them.
quiet_env="env -i PATH=/usr/bin:/bin"

hyperfine -N --warmup 200 --runs "$runs" --style none --export-json "$out/hyperfine.json" \
    /bin/true "$agent" "$floor" >/dev/null 2>&1

instructions() { # user-space instructions from execve to exit
    $2 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
syscalls() { # system calls from execve to exit, and how many write
    $quiet_env strace -f -o "$out/strace.txt" "$1" >/dev/null
    total=$(grep -cv '^[0-9]* *+++' "$out/strace.txt")
    writes=$(grep -c '^[0-9]* *write(' "$out/strace.txt" || true)
    echo "$total $writes"
}
peak_rss() { # KiB
    $quiet_env /usr/bin/time -v "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
stripped_size() {
    cp "$1" "$out/stripped"
    $2 "$out/stripped"
    wc -c <"$out/stripped"
}

set -- $(syscalls "$agent")
agent_syscalls=$1 agent_writes=$2
set -- $(syscalls /bin/true)
true_syscalls=$1
set -- $(syscalls "$floor")
floor_syscalls=$1

python3 - "$out/hyperfine.json" >"$out/results.md" <<PY
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
agent, true, floor = results["$agent"], results["/bin/true"], results["$floor"]
def us(r): return "%.0f us (+/- %.0f)" % (r["median"] * 1e6, r["stddev"] * 1e6)
rows = [
    ("wall time, median of $runs runs (spread: stddev)", us(agent), us(true), us(floor), "<= 0.85 x true"),
    ("wall time, agent / true", "%.2f" % (agent["median"] / true["median"]), "", "", "<= 0.85"),
    ("wall time, agent / floor", "%.2f" % (agent["median"] / floor["median"]), "", "", ""),
    ("user-space instructions, execve to exit", "$(instructions "$agent" "$quiet_env")",
     "$(instructions /bin/true "$quiet_env")", "$(instructions "$floor" "$quiet_env")", "<= 60,000"),
    ("  the same, in the caller's environment", "$(instructions "$agent" "")", "", "", ""),
    ("system calls, execve to exit", "$agent_syscalls ($agent_writes write)", "$true_syscalls", "$floor_syscalls", "<= 20, one write"),
    ("peak resident memory", "$(peak_rss "$agent") KiB", "$(peak_rss /bin/true) KiB", "$(peak_rss "$floor") KiB", "<= 800 KiB"),
    ("size, stripped", "$(stripped_size "$agent" strip) bytes", "$(stripped_size /bin/true strip) bytes", "$(stripped_size "$floor" strip) bytes", ""),
    ("Windows agent size, stripped", "$(stripped_size "$windows_agent" x86_64-w64-mingw32-strip) bytes", "", "", "<= 32 KiB"),
    ("AArch64 agent size, stripped", "$(stripped_size "$arm64_agent" aarch64-linux-gnu-strip) bytes", "", "", ""),
    ("Windows agent imports", "$(x86_64-w64-mingw32-objdump -p "$windows_agent" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')", "", "", "KERNEL32, msvcrt"),
]
print("| figure | agent | /bin/true | floor | target |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
PY
{
    echo "Start-up benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -srm)"
    echo
    cat "$out/results.md"
} | tee "$out/results.txt"

# The figures in bench/README.md are the ones of the latest run.
python3 - "$out/results.txt" bench/README.md <<'PY'
import re, sys
figures = open(sys.argv[1], encoding="utf-8").read()
readme = open(sys.argv[2], encoding="utf-8").read()
updated = re.sub(r"(<!-- figures -->\n).*?(<!-- /figures -->)",
                 lambda m: m.group(1) + figures + m.group(2), readme, flags=re.S)
open(sys.argv[2], "w", encoding="utf-8").write(updated)
PY
