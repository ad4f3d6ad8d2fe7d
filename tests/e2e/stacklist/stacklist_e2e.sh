#!/usr/bin/env bash
# The stack list over 20 stacks on a private podman service, with a counting
# relay between the daemon and podman's socket: one list asks podman for one
# container listing, and a status asked right after an up or a down shows it.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope stacklist

root=$dir/quorl
for i in $(seq -w 1 20); do
  mkdir -p "$root/stacks/s$i"
  cat >"$root/stacks/s$i/compose.yaml" <<'YAML'
services:
  app:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
    init: true
YAML
done

counts=$dir/counts.json
python3 "$here/count_proxy.py" "$QUORL_PODMAN_SOCKET" "$dir/counted.sock" "$counts" &
e2e_pids="$e2e_pids $!"
for _ in $(seq 1 100); do [ -S "$dir/counted.sock" ] && break; sleep 0.05; done
[ -S "$dir/counted.sock" ] || fail "the counting relay did not start"

podman_e2e_daemon QUORL_PODMAN_SOCKET="$dir/counted.sock"

api() { curl -s --unix-socket "$sock" "$@"; }
count() { json "d['$1']" <"$counts"; }
state() { api "http://localhost/api/stacks/$1" | json 'd["status"]["state"]'; }

# Up of one stack; its status asked at once shows it running.
[ "$(state s03)" = stopped ] || fail "s03 before the up: $(state s03)"
up=$(api -X POST -w '\n%{http_code}' http://localhost/api/stacks/s03/up)
[ "$(tail -n1 <<<"$up")" = 200 ] || fail "up: $up"
grep -q '^\[error\]' <<<"$up" && fail "up failed: $up"
[ "$(state s03)" = running ] || fail "s03 right after its up: $(state s03)"

# One list, with nothing reusable left: one container listing for 20 stacks.
sleep 1.5
before_list=$(count listings)
before_all=$(count requests)
list=$(api http://localhost/api/stacks)
[ "$(json 'len(d)' <<<"$list")" = 20 ] || fail "list: $list"
[ "$(json '[s["name"] for s in d if s["status"]["state"]=="running"]' <<<"$list")" = "['s03']" ] \
  || fail "running stacks: $list"
[ "$(json '{s["status"]["state"] for s in d if s["name"]!="s03"}' <<<"$list")" = "{'stopped'}" ] \
  || fail "stopped stacks: $list"
listings=$(( $(count listings) - before_list ))
requests=$(( $(count requests) - before_all ))
echo "one list of 20 stacks: $listings container listing(s), $requests podman request(s)"
[ "$listings" = 1 ] || fail "one list made $listings container listings"

# The same list compressed for a client that accepts gzip.
packed=$(api -H 'Accept-Encoding: gzip' -D "$dir/headers" http://localhost/api/stacks | gunzip | json 'len(d)')
[ "$packed" = 20 ] || fail "compressed list: $packed"
grep -qi '^content-encoding: gzip' "$dir/headers" || fail "not compressed: $(cat "$dir/headers")"

# Down; its status asked at once shows it stopped.
down=$(api -X POST -w '\n%{http_code}' http://localhost/api/stacks/s03/down)
[ "$(tail -n1 <<<"$down")" = 200 ] || fail "down: $down"
[ "$(state s03)" = stopped ] || fail "s03 right after its down: $(state s03)"

echo "connections to podman's socket: $(count connections) for $(count requests) requests"
echo "stacklist e2e: ok"
