#!/bin/sh
# Load test of GET /api/stacks with 200 stacks whose status is cached: starts
# stacks_bench_server on a loopback port, warms the status cache with one
# request, runs wrk (2 threads, 10 connections, 10 s) and prints the latency
# figures and the server's thread count under load.
# Usage: bench/stacks/run_wrk.sh [build-dir]
set -eu
build=${1:-build}
src=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$src" -B "$build" -G Ninja >/dev/null
ninja -C "$build" stacks_bench_server >/dev/null
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

out=$(mktemp)
"$build/bench/stacks/stacks_bench_server" 200 >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT
while [ ! -s "$out" ]; do sleep 0.05; done
addr=$(head -n1 "$out")
curl -s "http://$addr/api/stacks" >/dev/null
wrk -t2 -c${CONNECTIONS:-10} -d10s --latency "http://$addr/api/stacks" &
wrk_pid=$!
sleep 5
echo "server threads under load: $(grep Threads /proc/$pid/status)"
wait $wrk_pid
kill $pid
wait $pid 2>/dev/null || true
