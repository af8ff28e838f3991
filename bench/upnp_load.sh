#!/bin/sh
# Load figures of the UPnP and content ports beside minidlna (see upnp_load.py),
# in a private network namespace of its own. Usage (root):
#   bench/upnp_load.sh [BUILD_DIR] [--browse N] [--gets N] [--rounds R]
set -e
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
if [ $# -gt 0 ] && [ -d "$1" ]; then BUILD="$(cd "$1" && pwd)"; shift; fi
exec unshare -n sh -c '
  ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo src 127.0.0.1
  echo 1 > /proc/sys/net/ipv4/tcp_tw_reuse
  echo "10000 65000" > /proc/sys/net/ipv4/ip_local_port_range
  exec python3 "$0" "$@"' "$ROOT/bench/upnp_load.py" "$BUILD" "$ROOT/tests/fixtures" "$@"
