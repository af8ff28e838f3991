#!/usr/bin/env python3
"""Measurements of vlmmserver that the dmsbench harness's generic walk cannot reach.

vlmmserver mirrors every folder three times, once under each class tree (Video,
Music/All Music, Photos), each copy holding only the files of its class. The
harness looks for ONE "wide1000" folder with all 1000 files, settles on the
music copy (600 children), walks only the music tree and finds no video in its
"big" folder, so it never runs the HTTP tests. This script runs one repetition
with the harness's own code (server start, scan wait, load generators, HTTP
tests, nginx reference) on the right containers:

  - items per kind over all three trees vs the manifest, MIME/class per kind,
    MP3 tag check;
  - Browse of the music "wide1000" copy in FULL pages of 100 only (the harness's
    StartingIndex 0..900 would ask 4 of 10 pages past the 600 children);
  - HTTP HEAD / GET / Range on big200.mp4 from the video tree beside nginx, in
    alternating rounds (40 rounds of 3 GETs and 200 ranges each; medians), then the
    two request by request (3000 ranges and 40 GETs each, in random order within
    each pair): a drift of the machine falls on both alike, so the ratio holds.

  sudo /work/shared/bench/netns-run.sh python3 bench/dmsbench/extra.py --lib n1000 --rep 1
  python3 bench/dmsbench/extra.py --report       # markdown table of $DMSBENCH_WORK/extra/*.json
Needs $DMSBENCH_WORK/ours.json (bench/dmsbench/run.sh profile).
"""
import argparse, glob, json, os, random, statistics, subprocess, sys, time

HARNESS = os.environ.get("DMSBENCH_HARNESS", "/work/shared/bench")
sys.path.insert(0, HARNESS)
import bench  # noqa: E402
import soap  # noqa: E402

W = bench.WORK
TREES = {"video": ["Video"], "music": ["Music", "All Music"], "photo": ["Photos"]}


def child(dev, oid, title):
    for o in dev.browse_all(oid):
        if o["kind"] == "container" and o["title"] == title:
            return o
    return None


def lib_folder(dev, tree, lib):
    """The folder container of the library root under one class tree."""
    cur = {"id": "0"}
    for t in TREES[tree] + [p for p in os.path.abspath(lib).split("/") if p]:
        cur = child(dev, cur["id"], t)
        if cur is None:
            return None
    return cur


def full_pages(n, size=100):
    return list(range(0, n - size + 1, size)) or [0]


def merged(runs):
    """One stream_tests() result out of several rounds: every GET's figure, the medians."""
    out = dict(runs[0])
    out["get_py"] = [g for r in runs for g in r["get_py"]]
    out["get_MB_s"] = statistics.median(g["MB_s"] for g in out["get_py"])
    out["get_ok"] = all(r["get_ok"] for r in runs)
    out["get_curl"] = [r["get_curl"] for r in runs]
    rng = dict(runs[0]["range"])
    for k in ("req_per_s", "lat_ms_p50", "lat_ms_p99"):
        rng[k] = statistics.median(r["range"][k] for r in runs)
    rng["bad"] = sum(r["range"]["bad"] for r in runs)
    rng["connections"] = sum(r["range"]["connections"] for r in runs)
    rng["rounds"] = [r["range"]["req_per_s"] for r in runs]
    out["range"] = rng
    return out


def interleaved_stream_tests(url, limit_url, rounds=40):
    """The HTTP tests of the server and of nginx in alternating rounds (server first in
    odd rounds, nginx first in even ones), so that a drift of the machine's speed during
    the run (seen here: 20-40 % within a minute) does not favour whichever runs second."""
    ours, ref = [], []
    for r in range(rounds):
        pair = [(ours, url), (ref, limit_url)]
        for acc, u in (pair if r % 2 == 0 else pair[::-1]):
            acc.append(bench.stream_tests(u))
    return merged(ours), merged(ref)


def paired_requests(url, limit_url, n_ranges=3000, n_gets=40, chunk=64 * 1024, seed=11):
    """The server and nginx request by request: the same random 64 KiB range from each in
    turn (one kept-alive connection each, replies checked for status and length), then
    full GETs in turn (a new connection each, as bench.get_full). Per request, so the
    ratio does not depend on which of the two a slow second of the machine hit; rates
    are all requests over all their time (a median of two-speed figures jumps)."""
    rng = random.Random(seed)
    size = os.path.getsize(bench.BIG)
    urls = (url, limit_url)
    conns = [soap.RawHttp(*bench._split(u)[:2], timeout=30) for u in urls]
    paths = [bench._split(u)[2] for u in urls]
    lat, bad = ([], []), [0, 0]
    for _ in range(n_ranges):
        o = rng.randrange(0, size - chunk)
        for i in rng.sample((0, 1), 2):
            t = time.perf_counter()
            status, _, data = conns[i].request("GET", paths[i], {"Range": f"bytes={o}-{o + chunk - 1}"})
            lat[i].append(time.perf_counter() - t)
            bad[i] += status != 206 or len(data) != chunk
    for c in conns:
        c.close()
    gets = ([], [])
    for _ in range(n_gets):
        for i in rng.sample((0, 1), 2):
            g = bench.get_full(urls[i])
            gets[i].append(g["s"] if g["status"] == 200 and g["bytes"] == size else 0)
    side = lambda i: {"range_req_per_s": round(len(lat[i]) / sum(lat[i]), 1),
                      "range_us_p50": round(1e6 * statistics.median(lat[i]), 1), "range_bad": bad[i],
                      "get_MB_s": round(size * len(gets[i]) / sum(gets[i]) / 1e6, 1), "get_bad": gets[i].count(0),
                      "gets": gets[i]}
    return side(0), side(1)


def one(prof, lib, rep, with_stream):
    tag = os.path.basename(os.path.abspath(lib))
    rows = bench.load_manifest(lib)
    srv = bench.Server(prof, lib, os.path.join(W, "run", f"ours-extra-{tag}-r{rep}"))
    R = {"server": prof["name"], "tag": tag, "rep": rep, "files": len(rows),
         "started": time.strftime("%Y-%m-%d %H:%M:%S")}
    if prof.get("version_cmd"):
        R["version"] = subprocess.run(prof["version_cmd"], capture_output=True, text=True,
                                      timeout=10).stdout.strip().splitlines()[0:2]
    srv.start()
    nginx = None
    try:
        dev, R["scan"] = bench.wait_scan(srv, len(rows), 1800)
        R["trees"], items = {}, []
        for tree in TREES:
            root = lib_folder(dev, tree, lib)
            if not root:
                R["trees"][tree] = "library folder not found"
                continue
            its, nconts = bench.walk(dev, root["id"])
            wide = child(dev, root["id"], "wide1000")
            R["trees"][tree] = {"items": len(its), "containers": nconts, "lib_folder_id": root["id"],
                                "wide1000_childCount": wide and wide.get("childCount")}
            items += its
        pairs = bench.match_rows(items, rows)
        R["items_seen"] = len(items)
        R["kinds"] = bench.kinds_summary(pairs)
        R["metadata"] = bench.metadata_check(pairs)
        mroot = lib_folder(dev, "music", lib)
        wide = child(dev, mroot["id"], "wide1000")
        n = int(wide.get("childCount") or 0)
        pages = [dev.browse_args(wide["id"], False, s, 100) for s in full_pages(n)]
        R["browse_pages"] = {"container_children": n, "starts": full_pages(n)}
        R["browse_children_100"] = bench.soap_load(dev, "Browse", pages)
        R["browse_children_100_1client"] = bench.soap_load(dev, "Browse", pages, seconds=3, clients=1)
        ids = [o["id"] for o in dev.browse_all(wide["id"])]
        metas = [dev.browse_args(i, True, 0, 0) for i in ids]
        R["browse_metadata"] = bench.soap_load(dev, "Browse", metas)
        bench.log("full-page browse", R["browse_children_100"]["req_per_s"],
                  "metadata", R["browse_metadata"]["req_per_s"])
        if with_stream:
            url = bench.find_big(dev, lib_folder(dev, "video", lib)["id"])
            R["big_url"] = url
            if url:
                nginx = bench.Nginx(os.path.join(W, "run", "nginx-extra")).start()
                R["stream"], R["limit"] = interleaved_stream_tests(url, nginx.url())
                R["limit"]["head"].pop("headers", None)
                R["paired"], R["paired_limit"] = paired_requests(url, nginx.url())
                bench.log("GET MB/s", R["stream"]["get_MB_s"], "limit", R["limit"]["get_MB_s"],
                          "range/s", R["stream"]["range"]["req_per_s"], "limit", R["limit"]["range"]["req_per_s"])
                bench.log("paired", R["paired"], "limit", R["paired_limit"])
        R["mem_end"] = srv.sampler.snapshot()
        R["alive_at_end"] = srv.alive()
    finally:
        if nginx:
            nginx.stop()
        R["stop_s"] = srv.stop()
        R["returncode"] = srv.proc.returncode
        os.makedirs(os.path.join(W, "extra"), exist_ok=True)
        out = os.path.join(W, "extra", f"ours-{tag}-r{rep}.json")
        with open(out, "w") as f:
            json.dump(R, f, indent=1, ensure_ascii=False)
        bench.log("wrote", out)


def mm(xs, fmt="{:.0f}"):
    xs = [x for x in xs if x is not None]
    if not xs:
        return "n/a"
    return fmt.format(xs[0]) if len(xs) == 1 else (fmt + "/" + fmt).format(min(xs), statistics.median(xs))


def get(R, *keys):
    try:
        for k in keys:
            R = R[k]
        return R
    except (KeyError, TypeError):
        return None


def report():
    groups = {}
    for p in sorted(glob.glob(os.path.join(W, "extra", "*.json"))):
        R = json.load(open(p))
        groups.setdefault(R["tag"], []).append(R)
    print("| lib | reps | items seen / files | Browse 100 (full pages) 8 cl req/s | 1 cl p50 ms | "
          "BrowseMetadata 8 cl req/s | GET MB/s | nginx GET MB/s | GET % | Range 64K req/s | "
          "nginx Range req/s | Range % | paired: GET % / Range % / Range p50 us, nginx's | GET/Range bad replies |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for tag in sorted(groups, key=lambda t: int("".join(c for c in t if c.isdigit()) or 0)):
        Rs = groups[tag]
        c = lambda *k, fmt="{:.0f}": mm([get(R, *k) for R in Rs], fmt)
        ratio = lambda a, b: mm([100 * get(R, *a) / get(R, *b) if get(R, *a) and get(R, *b) else None
                                 for R in Rs], "{:.1f}")
        bad = [(get(R, "stream", "get_ok"), get(R, "stream", "range", "bad")) for R in Rs]
        bad += [(get(R, "paired", "get_bad") == 0, get(R, "paired", "range_bad")) for R in Rs if "paired" in R]
        paired = (f"{ratio(('paired', 'get_MB_s'), ('paired_limit', 'get_MB_s'))} / "
                  f"{ratio(('paired', 'range_req_per_s'), ('paired_limit', 'range_req_per_s'))} / "
                  f"{c('paired', 'range_us_p50')}, {c('paired_limit', 'range_us_p50')}")
        print(f"| {tag} | {len(Rs)} | {c('items_seen')} / {Rs[0]['files']} | "
              f"{c('browse_children_100', 'req_per_s')} | {c('browse_children_100_1client', 'lat_ms_p50', fmt='{:.1f}')} | "
              f"{c('browse_metadata', 'req_per_s')} | {c('stream', 'get_MB_s')} | {c('limit', 'get_MB_s')} | "
              f"{ratio(('stream', 'get_MB_s'), ('limit', 'get_MB_s'))} | {c('stream', 'range', 'req_per_s')} | "
              f"{c('limit', 'range', 'req_per_s')} | "
              f"{ratio(('stream', 'range', 'req_per_s'), ('limit', 'range', 'req_per_s'))} | {paired} | "
              f"{'; '.join(f'get_ok={g} range_bad={b}' for g, b in bad)} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lib", default="n1000", help="library name under $DMSBENCH_WORK/lib or a path")
    ap.add_argument("--rep", type=int, default=1)
    ap.add_argument("--no-stream", action="store_true")
    ap.add_argument("--report", action="store_true")
    a = ap.parse_args()
    if a.report:
        return report()
    lib = a.lib if "/" in a.lib else os.path.join(W, "lib", a.lib)
    prof = json.load(open(os.path.join(W, "ours.json")))
    one(prof, lib, a.rep, not a.no_stream)


if __name__ == "__main__":
    main()
