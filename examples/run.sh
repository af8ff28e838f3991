#!/bin/sh
# Prepares the run folder ./run inside the checkout from the samples and
# starts vlmmserver on it. Usage: examples/run.sh [BUILD_DIR] [vlmmserver options]
# (BUILD_DIR defaults to ./build). Stop the server with Ctrl-C.
set -e
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
if [ $# -gt 0 ] && [ -d "$1" ]; then BUILD="$(cd "$1" && pwd)"; shift; fi
RUN="$ROOT/run"
mkdir -p "$RUN/db" "$RUN/info" "$RUN/media" "$RUN/html_root" "$RUN/albumart"
cp -R "$ROOT/examples/media/." "$RUN/media/"
cp -R "$ROOT/examples/html_root/." "$RUN/html_root/"
mkdir -p "$RUN/loops"
cp -R "$ROOT/examples/loops/." "$RUN/loops/"
sed "s|@RUN@|$RUN|g" "$ROOT/examples/channels.m3u" > "$RUN/channels.m3u"
# Keep an existing copy: it holds the device's uuid= line.
if [ ! -f "$RUN/dms.conf" ]; then
    sed "s|@RUN@|$RUN|g" "$ROOT/examples/dms.conf" > "$RUN/dms.conf"
fi
exec "$BUILD/vlmmserver" -f "$RUN/dms.conf" --albumart-dir "$RUN/albumart" "$@"
