#!/usr/bin/env python3
"""Where the resident memory of a running process goes, from /proc/PID/smaps:
heap, malloc arenas, thread stacks, other anonymous maps, and each mapped file
(libraries: code and data), largest first; with --malloc, glibc's own view of
its arenas (malloc_info through gdb, which stops the process for a moment).

  python3 bench/dmsbench/rss_breakdown.py PID [--malloc] [--top 15]
"""
import argparse, collections, os, re, subprocess, sys


def mappings(pid):
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                if cur:
                    yield cur
                lo, hi = int(m.group(1), 16), int(m.group(2), 16)
                cur = {"size": (hi - lo) // 1024, "perms": m.group(3), "path": m.group(4).strip(), "lo": lo}
                continue
            k, _, v = line.partition(":")
            if v.strip().endswith("kB"):
                cur[k] = int(v.split()[0])
    if cur:
        yield cur


def stack_ranges(pid):
    """Address ranges holding a thread's stack pointer (from each task's stat)."""
    sps = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            fields = open(f"/proc/{pid}/task/{t}/stat").read().rsplit(")", 1)[1].split()
            sps.append(int(fields[26]))  # kstkesp: 0 unless the task is stopped
        except (OSError, IndexError, ValueError):
            pass
    return sps


def classify(m, prev):
    p = m["path"]
    if p == "[heap]":
        return "heap (main arena)"
    if p.startswith("[stack"):
        return "main thread stack"
    if p.startswith("["):
        return p
    if p:
        return "file " + p
    # anonymous: a thread stack sits right above its guard page (---p);
    # a malloc arena is a 64 MiB-aligned reservation, mostly ---p
    if prev is not None and prev["path"] == "" and prev["perms"].startswith("---") and prev["size"] <= 64:
        return "thread stacks"
    if m["lo"] % (64 << 20) == 0 or (prev is not None and prev["path"] == "" and prev["perms"].startswith("---")):
        return "malloc arenas (other threads)"
    return "anonymous (mmap: large blocks, SQLite, libraries)"


def print_malloc(pid):
    """glibc's malloc_info of the process, per arena: bytes taken from the system, bytes free."""
    out = f"/tmp/rss_breakdown-{pid}.xml"
    subprocess.run(["gdb", "-p", str(pid), "-batch",
                    "-ex", f'call (int)malloc_info(0, (void*)fopen("{out}", "w"))',
                    "-ex", "call (int)fflush(0)"], capture_output=True, text=True, timeout=60)
    try:
        x = open(out).read()
    finally:
        if os.path.exists(out):
            os.unlink(out)
    print("\nmalloc arenas (kB): system / free")
    for nr, body in re.findall(r'<heap nr="(\d+)">(.*?)</heap>', x, re.S):
        free = sum(int(v) for _, v in re.findall(r'<total type="(fast|rest)" count="\d+" size="(\d+)"/>', body))
        cur = re.search(r'<system type="current" size="(\d+)"/>', body)
        print(f"  arena {nr:>2}: {int(cur.group(1)) // 1024 if cur else 0:8d} / {free // 1024:8d}")
    m = re.search(r'<total type="mmap" count="(\d+)" size="(\d+)"/>\s*<system type="current" size="(\d+)"/>', x)
    if m:
        print(f"  blocks of their own (mmap): {m.group(1)} ({int(m.group(2)) // 1024} kB); all arenas {int(m.group(3)) // 1024} kB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("--malloc", action="store_true", help="also print glibc malloc_info per arena (gdb stops the process for a moment)")
    ap.add_argument("--top", type=int, default=15)
    a = ap.parse_args()
    groups = collections.Counter()
    files = collections.Counter()
    counts = collections.Counter()
    prev = None
    for m in mappings(a.pid):
        rss = m.get("Rss", 0)
        g = classify(m, prev)
        if g.startswith("file "):
            files[g[5:]] += rss
            g = "mapped files (libraries, DB)"
        groups[g] += rss
        counts[g] += 1
        prev = m
    status = dict(l.split(":", 1) for l in open(f"/proc/{a.pid}/status") if ":" in l)
    print(f"pid {a.pid}: VmRSS {status['VmRSS'].strip()}, VmHWM {status['VmHWM'].strip()}, "
          f"RssAnon {status['RssAnon'].strip()}, RssFile {status['RssFile'].strip()}, "
          f"threads {status['Threads'].strip()}")
    print(f"{'kB':>8}  maps  group")
    for g, kb in groups.most_common():
        print(f"{kb:8d} {counts[g]:5d}  {g}")
    print(f"\nlargest mapped files (kB resident):")
    for p, kb in files.most_common(a.top):
        print(f"{kb:8d}  {p}")
    names = collections.Counter()
    for t in os.listdir(f"/proc/{a.pid}/task"):
        try:
            names[open(f"/proc/{a.pid}/task/{t}/comm").read().strip()] += 1
        except OSError:
            pass
    print("\nthreads by name: " + ", ".join(f"{n} x{c}" for n, c in names.most_common()))
    if a.malloc:
        print_malloc(a.pid)


if __name__ == "__main__":
    sys.exit(main())
