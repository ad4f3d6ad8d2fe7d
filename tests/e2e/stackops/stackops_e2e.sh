#!/usr/bin/env bash
# The stack routes of a running daemon on a private podman service. The stack
# is written into the stacks directory by hand; the API is reached over the
# daemon's Unix socket, which needs no sign-in.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope stackops

root=$dir/quorl
mkdir -p "$root/stacks/demo"
cat >"$root/stacks/demo/compose.yaml" <<'YAML'
services:
  app:
    image: localhost/busybox:test
    command: ["sh", "-c", "echo hello-from-app; sleep 3600"]
  side:
    image: localhost/busybox:test
    command: ["sh", "-c", "echo hello-from-side; sleep 3600"]
YAML

podman_e2e_daemon

api() { curl -s --unix-socket "$sock" "$@"; }

# Up in the background; while it runs, a second up is refused with the busy text.
api -X POST -o "$dir/up.out" -w '%{http_code}' http://localhost/api/stacks/demo/up >"$dir/up.code" &
up_pid=$!
seen_busy=
for _ in $(seq 1 400); do
  detail=$(api http://localhost/api/stacks/demo)
  busy=$(json 'd.get("busy","")' <<<"$detail" 2>/dev/null) || fail "detail during the up: $detail"

  if [ "$busy" = up ]; then seen_busy=1; break; fi
  kill -0 "$up_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$seen_busy" ] || fail "the running up was never shown as busy"
second=$(api -X POST -w '\n%{http_code}' http://localhost/api/stacks/demo/up)
[ "$(tail -n1 <<<"$second")" = 409 ] || fail "a second up answered: $second"
grep -q '^demo is starting (for [0-9hms]*); wait for it to finish, or watch it in Output$' <<<"$second" \
  || fail "busy text: $second"
wait "$up_pid"
[ "$(cat "$dir/up.code")" = 200 ] || fail "up answered $(cat "$dir/up.code")"
grep -q '^\[error\]' "$dir/up.out" && fail "up failed: $(cat "$dir/up.out")"
out=$(api http://localhost/api/stacks/demo/output | json 'd["action"], d["done"], d["text"]==open("'"$dir/up.out"'").read()')
[ "$out" = "up True True" ] || fail "the output buffer: $out"

# The list shows the stack running with a view and an address per service.
list=$(api http://localhost/api/stacks)
[ "$(json 'd[0]["status"]["state"]' <<<"$list")" = running ] || fail "list: $list"
[ "$(json 'd[0]["state"]["desired_state"]' <<<"$list")" = running ] || fail "desired: $list"
views=$(json '" ".join(s["name"]+":"+s.get("state","")+":"+s.get("container","") for s in d[0]["services"])' <<<"$list")
[ "$views" = "app:running:demo_app_1 side:running:demo_side_1" ] || fail "views: $views in $list"
# Each service shows its container's address on the stack's network, read
# from podman's CNI network files.
addrs=$(json '" ".join(str(s.get("address","")==c.get("address","")!="") for s,c in zip(d[0]["services"], d[0]["status"]["containers"]))' <<<"$list")
[ "$addrs" = "True True" ] || fail "addresses: $list"
ipv4=$(json '" ".join(str(__import__("ipaddress").ip_address(s["address"]).version) for s in d[0]["services"])' <<<"$list")
[ "$ipv4" = "4 4" ] || fail "addresses: $list"
[ "$(json '"busy" in d[0]' <<<"$list")" = False ] || fail "still busy: $list"

# A stack folder written by hand while the daemon runs has no engine yet: it
# lists with its real status within an event-loop pass, an up works, and the
# up records the default engine.
mkdir -p "$root/stacks/later"
cat >"$root/stacks/later/compose.yaml" <<'YAML'
services:
  one:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
YAML
later=
for _ in $(seq 1 100); do
  later=$(api http://localhost/api/stacks/later)
  [ "$(json 'd.get("status",{}).get("state","")' <<<"$later" 2>/dev/null)" = stopped ] && break
  sleep 0.1
done
[ "$(json 'd["status"]["state"]' <<<"$later")" = stopped ] || fail "a stack added by hand: $later"
upl=$(api -X POST -w '\n%{http_code}' http://localhost/api/stacks/later/up)
[ "$(tail -n1 <<<"$upl")" = 200 ] || fail "up of a stack added by hand: $upl"
grep -q '^\[error\]' <<<"$upl" && fail "up of a stack added by hand failed: $upl"
[ "$(json 'd["state"]["engine"], d["status"]["state"]' <<<"$(api http://localhost/api/stacks/later)")" = "podman running" ] \
  || fail "engine not recorded: $(api http://localhost/api/stacks/later)"
api -X POST -o /dev/null http://localhost/api/stacks/later/down

# Logs of one container, then of all.
app=$(json '[s["container"] for s in d[0]["services"] if s["name"]=="app"][0]' <<<"$list")
logs=$(api "http://localhost/api/stacks/demo/logs?tail=50&container=$app")
grep -q hello-from-app <<<"$logs" || fail "logs of $app: $logs"
grep -q hello-from-side <<<"$logs" && fail "logs of $app show the other container: $logs"
grep -q hello-from-side <<<"$(api 'http://localhost/api/stacks/demo/logs?tail=50')" || fail "all logs"

# Rename changes the display name only.
renamed=$(api -X POST -H 'Content-Type: application/json' -d '{"newName":"Demo Stack"}' \
  http://localhost/api/stacks/demo/rename)
[ "$renamed" = '{"displayName":"Demo Stack","status":"renamed"}' ] || fail "rename: $renamed"
[ "$(api http://localhost/api/stacks/demo | json 'd["displayName"]')" = "Demo Stack" ] || fail "display name"

# A typo of an action touches nothing.
code=$(api -X POST -o /dev/null -w '%{http_code}' http://localhost/api/stacks/demo/upp)
[ "$code" = 404 ] || fail "typo answered $code"
[ "$(api http://localhost/api/stacks/demo/output | json 'd["action"]')" = up ] || fail "typo wiped the output"

# Down.
down=$(api -X POST -w '\n%{http_code}' http://localhost/api/stacks/demo/down)
[ "$(tail -n1 <<<"$down")" = 200 ] || fail "down: $down"
grep -q '^\[error\]' <<<"$down" && fail "down failed: $down"
state=$(api http://localhost/api/stacks/demo | json 'd["state"]["desired_state"], d["status"]["state"]')
[ "${state%% *}" = stopped ] || fail "after down: $state"

# A failure recorded by hand is dismissed.
python3 - "$root/stacks/demo/state.json" <<'PY'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["last_failure"] = {"action": "up", "at": "2026-12-12T00:00:00Z", "message": "boom"}
json.dump(d, open(p, "w"))
PY
code=$(api -X POST -o /dev/null -w '%{http_code}' http://localhost/api/stacks/demo/dismiss-failure)
[ "$code" = 204 ] || fail "dismiss answered $code"
[ "$(api http://localhost/api/stacks/demo | json '"last_failure" in d["state"]')" = False ] || fail "failure kept"

echo "stackops e2e: ok"
