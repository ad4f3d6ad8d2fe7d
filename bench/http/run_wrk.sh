#!/bin/sh
# Load test of the HTTP layer: starts http_bench_server on a loopback port,
# reads its idle resident memory, runs wrk with 2 threads and 100 connections
# for 10 s against a trivial JSON handler, and prints the figures.
# Usage: bench/http/run_wrk.sh [build-dir]
set -eu
build=${1:-build}
src=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$src" -B "$build" -G Ninja >/dev/null
ninja -C "$build" http_bench_server >/dev/null
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

out=$(mktemp)
"$build/bench/http/http_bench_server" 127.0.0.1:0 >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT
while [ ! -s "$out" ]; do sleep 0.05; done
addr=$(head -n1 "$out")

echo "idle $(grep VmRSS /proc/$pid/status)"
wrk -t2 -c100 -d10s --latency "http://$addr/api/ping"
echo "after load $(grep VmRSS /proc/$pid/status)"
kill $pid
wait $pid 2>/dev/null || true
