#!/usr/bin/env bash
# Saving a stack's files from the editor, as the stack page does, on a
# running daemon with a private podman service; the API is reached over the
# daemon's Unix socket.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope editor

# A text as a JSON string.
quote() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

root=$dir/quorl
mkdir -p "$root/stacks"
podman_e2e_daemon
api() { curl -s --unix-socket "$sock" "$@"; }
save() { api -X POST -w '\n%{http_code}' -H 'Content-Type: application/json' -d "$2" \
  "http://localhost/api/stacks/$1/save"; }
up() {
  local out
  out=$(api -X POST "http://localhost/api/stacks/$1/up")
  grep -q '^\[error\]' <<<"$out" && fail "up $1: $out"
  return 0
}
created() { podman inspect -f '{{.Id}}' "$1"; }

# A new stack saved from the editor, then started.
compose='services:
  web:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
    init: true
  worker:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
    init: true
    environment:
      - MODE=${MODE}
'
r=$(save pair "{\"compose\":$(quote "$compose"),\"env\":\"MODE=a\\n\"}")
[ "$(tail -n1 <<<"$r")" = 200 ] || fail "new stack: $r"
up pair
web_id=$(created pair_web_1)
worker_id=$(created pair_worker_1)

# The token of the detail; a save with it and a new environment answers a
# new token, the same request again the conflict.
hash=$(api http://localhost/api/stacks/pair | json 'd["composeHash"]')
body="{\"compose\":$(quote "$compose"),\"env\":\"MODE=b\\n\",\"baseHash\":\"$hash\"}"
r=$(save pair "$body")
[ "$(tail -n1 <<<"$r")" = 200 ] || fail "save: $r"
new=$(head -n1 <<<"$r" | json 'd["composeHash"]+" "+d["status"]')
[ "${new#* }" = saved ] && [ "${new% *}" != "$hash" ] || fail "save answer: $r"
[ "${new% *}" = "$(api http://localhost/api/stacks/pair | json 'd["composeHash"]')" ] ||
  fail "the answered token is not the stored one"
r=$(save pair "$body")
[ "$(tail -n1 <<<"$r")" = 409 ] || fail "second save: $r"
[ "$(head -n1 <<<"$r")" = "pair's compose changed on the server since you opened it (a rollback, version change or another tab). Reload to see it -- copy your edits first, reloading replaces them." ] ||
  fail "conflict text: $r"

# Only the service whose environment changed is pending; an up recreates it
# and clears the mark.
pending=$(json 'd.get("pending_services")' <"$root/stacks/pair/state.json")
[ "$pending" = "['worker']" ] || fail "pending: $pending"
up pair
[ "$(created pair_worker_1)" != "$worker_id" ] || fail "the worker was not recreated"
[ "$(created pair_web_1)" = "$web_id" ] || fail "the web service was recreated too"
podman inspect -f '{{range .Config.Env}}{{println .}}{{end}}' pair_worker_1 | grep -qx 'MODE=b' ||
  fail "the worker runs without the new value"
pending=$(json 'd.get("pending_services")' <"$root/stacks/pair/state.json")
[ "$pending" = None ] || fail "still pending after the up: $pending"

# A pinned address on a NAT network made on podman for the test.
octet=$((RANDOM % 200 + 20))
podman network create --subnet "172.31.$octet.0/24" editnet >/dev/null
pin=172.31.$octet.10
single='services:
  app:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
    init: true
'
pinbody="{\"compose\":$(quote "$single"),\"networks\":[{\"network\":\"editnet\",\"service\":\"app\",\"ip\":\"$pin\"}]}"
r=$(save pinned "$pinbody")
[ "$(tail -n1 <<<"$r")" = 200 ] || fail "pinned save: $r"
pinned=$(python3 -c 'import sys,yaml; d=yaml.safe_load(open(sys.argv[1])); print(d["services"]["app"]["networks"]["editnet"]["ipv4_address"], d["networks"]["editnet"]["external"])' "$root/stacks/pinned/compose.yaml") ||
  fail "compose: $(cat "$root/stacks/pinned/compose.yaml")"
[ "$pinned" = "$pin True" ] || fail "the pin in the compose: $pinned"
# The container runs with its address, and keeps it across a restart of the
# stack; compose's copy of the document is gone once compose has read it.
address() { podman inspect -f '{{(index .NetworkSettings.Networks "editnet").IPAddress}}' pinned_app_1; }
up pinned
[ "$(address)" = "$pin" ] || fail "pinned_app_1 runs on $(address), not $pin"
[ ! -e "$root/stacks/pinned/.quorl-compose.yaml" ] || fail "compose's copy was left behind"
out=$(api -X POST http://localhost/api/stacks/pinned/restart)
grep -q '^\[error\]' <<<"$out" && fail "restart pinned: $out"
[ "$(address)" = "$pin" ] || fail "after a restart pinned_app_1 runs on $(address), not $pin"
grep -q 'network connect' <<<"$out" && fail "the restart connected the container again: $out"
grep -q -- "podman-compose -f .quorl-compose.yaml stop" <<<"$out" || fail "the stop read compose.yaml: $out"

r=$(save second "$pinbody")
[ "$(tail -n1 <<<"$r")" = 409 ] || fail "second pin: $r"
[ "$(head -n1 <<<"$r")" = "not saved: $pin on editnet is pinned's address (app) -- give app another address in the Services tab" ] ||
  fail "clash text: $r"
[ ! -e "$root/stacks/second" ] || fail "the refused stack was written"

api -X POST http://localhost/api/stacks/pair/down >/dev/null
api -X POST http://localhost/api/stacks/pinned/down >/dev/null
echo "editor e2e: ok"
