#!/bin/sh
# Runs vlmmserver beside other DLNA servers in the dmsbench harness (a read-only folder
# of python scripts that runs servers, nginx and clients in a private network namespace).
# It writes the harness profile of vlmmserver, with this checkout's absolute paths, into
# $DMSBENCH_WORK and hands it to the harness; "ours" in a server list names that profile.
#
#   bench/dmsbench/run.sh snapshot                     # build the committed HEAD into $DMS_BUILD
#   bench/dmsbench/run.sh profile                      # only (re)write $DMSBENCH_WORK/ours.json
#   bench/dmsbench/run.sh matrix ["minidlna ours"] ["n1000 n10000"] [reps]   # root; then report
#   bench/dmsbench/run.sh one n1000 [bench.py run options, e.g. --skip-load]  # root; ours only
#   bench/dmsbench/run.sh extra ["n1000 n10000"] [reps] # root; extra.py runs of ours (HTTP...)
#   bench/dmsbench/run.sh report                       # tables of all results -> RESULTS.md
#
# Environment: DMSBENCH_HARNESS (default /work/shared/bench), DMSBENCH_WORK (libraries, run
# folders, results; default /tmp/dmsbench-work), DMS_BUILD (build folder holding vlmmserver,
# default <checkout>/build; configured with -DCMAKE_BUILD_TYPE=Release). "snapshot" exports
# the last commit (git archive, nothing in the checkout changes) to $DMS_BUILD-src and
# builds it there, so that files others are editing are not measured; the commit measured
# goes into every result file ("version").
set -e
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
HARNESS="${DMSBENCH_HARNESS:-/work/shared/bench}"
W="${DMSBENCH_WORK:-/tmp/dmsbench-work}"
BUILD="${DMS_BUILD:-$ROOT/build}"
export DMSBENCH_WORK="$W"
PROFILE="$W/ours.json"
SRC="${BUILD%/}-src"

snapshot() {
    rm -rf "$SRC" && mkdir -p "$SRC"
    git -C "$ROOT" archive HEAD | tar -x -C "$SRC"
    git -C "$ROOT" log -1 --format='%h %ci %s' > "$SRC/.commit"
    cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target vlmmserver >"$BUILD/snapshot-build.log" 2>&1 ||
        { tail -20 "$BUILD/snapshot-build.log" >&2; exit 1; }
    cat "$SRC/.commit"
}

# What is measured: the exported commit, else the checkout's last commit (+ "dirty").
version() {
    if [ -f "$SRC/.commit" ]; then cat "$SRC/.commit"
    else echo "$(git -C "$ROOT" log -1 --format='%h %ci') checkout$(git -C "$ROOT" diff --quiet HEAD -- . || echo ' (uncommitted changes)')"
    fi
}

write_profile() {
    [ -x "$BUILD/vlmmserver" ] || { echo "no $BUILD/vlmmserver: build it first" >&2; exit 1; }
    mkdir -p "$W"
    version > "$W/ours.version"
    python3 - "$BUILD/vlmmserver" "$HERE/dms.conf.in" "$W/ours.version" "$PROFILE" <<'EOF'
import json, sys
exe, conf, ver, out = sys.argv[1:5]
prof = {
    "name": "ours",
    "host": "127.0.0.1", "port": 49152,          # UPnP port; the content port is 49153
    "files": {"dms.conf": conf},
    "mkdirs": ["{work}/db", "{work}/info", "{work}/html"],
    "cmd": [exe, "-f", "{work}/dms.conf"],
    "description_url": "http://{host}:{port}/description.xml",
    "db_files": ["{work}/db/metadb.sl3db*"],
    "logs": ["{work}/stdout.log"],
    # printed by vlmmserver once the rescan of mediaDir has ended
    "done_log": {"file": "{work}/stdout.log", "regex": r"vlmmserver: scan of .* done"},
    # Search answers TotalMatches for one page only (see notes.md): with done_log the
    # counter only follows the last rows after the end-of-scan line.
    "counter": {"kind": "search"},
    # no "audio_view": with folders mapped, Music/All Music holds the folder tree
    "version_cmd": ["cat", ver],
}
with open(out, "w") as f:
    json.dump(prof, f, indent=1)
print(out)
EOF
}

write_report() {
    out="$HERE/RESULTS.md"
    {
        echo "# Benchmark results — vlmmserver (\"ours\") beside minidlna"
        echo
        span=$(cat "$W"/results/*.json "$W"/extra/*.json 2>/dev/null | sed -n 's/^ *"started": "\(.*\)",*$/\1/p' | sort | awk 'NR==1{a=$0} {b=$0} END{if (NR) print a " to " b " "}')
        echo "Measured ${span:-?}(UTC) on this machine only: $(nproc) cores, $(free -g | awk '/^Mem:/{print $2}') GB,"
        echo "loopback in the harness's private network namespace. Regenerate:"
        echo "\`bench/dmsbench/run.sh snapshot\`, \`run.sh matrix\` and \`run.sh extra\` (root), then \`run.sh report\`."
        echo
        python3 "$HARNESS/bench.py" report
        if ls "$W"/extra/*.json >/dev/null 2>&1; then
            echo
            echo "ours, measured by bench/dmsbench/extra.py on the containers the generic walk misses"
            echo "(all three class trees; Browse in full pages of the music copy of wide1000; HTTP on"
            echo "big200.mp4 from the video tree; nginx in the same repetition):"
            echo
            python3 "$HERE/extra.py" --report
        fi
        echo
        echo "Commits of ours measured:"
        echo
        python3 - "$W" <<'PY'
import glob, json, os, sys
seen = {}
for sub in ("results", "extra"):
    for p in sorted(glob.glob(os.path.join(sys.argv[1], sub, "ours-*.json"))):
        v = json.load(open(p)).get("version") or ["?"]
        seen.setdefault((sub, v[0] if isinstance(v, list) and v else str(v)), []).append(os.path.basename(p))
for (sub, v), files in seen.items():
    print(f"- {sub}/ ({len(files)} files): {v}")
PY
        [ -f "$HERE/notes.md" ] && { echo; cat "$HERE/notes.md"; }
    } > "$out.tmp"
    mv "$out.tmp" "$out"
    echo "wrote $out"
}

case "${1:-matrix}" in
snapshot) snapshot ;;
profile) write_profile ;;
report) write_report ;;
one)
    write_profile >/dev/null
    lib="${2:-n1000}"; shift 2 || shift $#
    [ -f "$W/lib/$lib.manifest.tsv" ] || (cd "$HARNESS" && python3 mklib.py --n "${lib#n}")
    "$HARNESS/netns-run.sh" python3 bench.py run --server "$PROFILE" --lib "$W/lib/$lib" "$@"
    ;;
extra)
    write_profile >/dev/null
    for lib in ${2:-n1000 n10000}; do
        [ -f "$W/lib/$lib.manifest.tsv" ] || (cd "$HARNESS" && python3 mklib.py --n "${lib#n}")
        for rep in $(seq 1 "${3:-1}"); do
            "$HARNESS/netns-run.sh" python3 "$HERE/extra.py" --lib "$lib" --rep "$rep" || echo "FAILED extra $lib $rep"
        done
    done
    write_report
    ;;
matrix)
    write_profile >/dev/null
    servers=""
    for s in ${2:-minidlna ours}; do
        [ "$s" = ours ] && s="$PROFILE"
        servers="$servers $s"
    done
    "$HARNESS/netns-run.sh" ./runall.sh "$servers" "${3:-n1000 n10000}" "${4:-1}"
    write_report
    ;;
*) sed -n '2,22p' "$0" >&2; exit 2 ;;
esac
