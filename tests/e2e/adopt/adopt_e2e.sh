#!/usr/bin/env bash
# Containers made by hand on a private podman become stacks through the
# daemon's adoption routes, over its Unix socket.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope adopt

web_port=$(e2e_free_port)
podman run -d --name web -p "127.0.0.1:$web_port:8080" -v data:/data -e TZ=UTC \
  localhost/busybox:test httpd -f -p 8080 >/dev/null
podman exec web sh -c 'echo kept >/data/mark'
# An anonymous volume holds data the new stack would not mount.
podman run -d --name keeper -v /cache --init localhost/busybox:test sleep 3600 >/dev/null
# A compose project started by hand in a folder of its own.
proj=$dir/shop
mkdir -p "$proj"
cat >"$proj/compose.yml" <<'YAML'
services:
  app:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
    init: true
YAML
(cd "$proj" && podman-compose up -d >"$dir/compose.log" 2>&1) || fail "podman-compose: $(cat "$dir/compose.log")"
shop_ids=$(podman ps -q --no-trunc --filter label=io.podman.compose.project=shop | sort)
[ -n "$shop_ids" ] || fail "the compose project did not start: $(cat "$dir/compose.log")"

root=$dir/quorl
mkdir -p "$root/stacks"
podman_e2e_daemon QUORL_CATALOG_URL=http://127.0.0.1:9/none
api() { curl -s --unix-socket "$sock" "$@"; }
post() { api -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' -d "$1" http://localhost/api/adopt; }

# The listing: the plain container with its proposal, the project with its file.
api http://localhost/api/adopt >"$dir/list.json"
entry() { json "[e for e in d if e['name']=='$1'][0]$2" <"$dir/list.json"; }
[ "$(entry web "['service']")" = busybox ] || fail "web's proposal: $(cat "$dir/list.json")"
[ "$(entry web "['env']")" = "TZ=UTC" ] || fail "web's environment"
compose=$(entry web "['compose']")
grep -qx '    image: localhost/busybox:test' <<<"$compose" || fail "image line: $compose"
grep -qx "      - \"127.0.0.1:$web_port:8080\"" <<<"$compose" || fail "port line: $compose"
grep -qx '      - TZ=${TZ}' <<<"$compose" || fail "environment line: $compose"
grep -qx '      - "data:/data"' <<<"$compose" || fail "volume line: $compose"
grep -A2 -x 'volumes:' <<<"$compose" | grep -qx '    external: true' || fail "external volume: $compose"
[ "$(grep -c '^  [a-z]*:$' <<<"$compose")" = 2 ] || fail "one service and one volume: $compose"
[ "$(entry shop "['id']")" = project:shop ] || fail "project entry: $(cat "$dir/list.json")"
[ "$(entry shop "['composeFiles']")" = "['compose.yml']" ] || fail "project files"
names=$(api http://localhost/api/adopt/names | json 'sorted(d["names"])')
[ "$names" = "['keeper', 'shop', 'web']" ] || fail "names: $names"

# Replacing the container with an anonymous volume is refused; nothing changes.
out=$(post '{"container":"keeper","replace":true}')
[ "$(tail -n1 <<<"$out")" = 409 ] || fail "keeper: $out"
grep -q '/cache (volume ' <<<"$out" || fail "keeper's refusal: $out"
podman container exists keeper || fail "keeper was removed"
[ ! -e "$root/stacks/keeper" ] || fail "keeper's refusal wrote a stack"

# Replaced: the old container goes, the stack starts on the same volume and port.
old_id=$(podman inspect -f '{{.Id}}' web)
out=$(post '{"container":"web","replace":true}')
[ "$(tail -n1 <<<"$out")" = 200 ] || fail "adopt web: $out"
[ "$(head -n1 <<<"$out" | json 'd["id"], d["started"], d["replaced"]')" = "web True True" ] || fail "answer: $out"
for _ in $(seq 1 300); do
  new_id=$(podman inspect -f '{{.Id}}' web 2>/dev/null || true)
  [ -n "$new_id" ] && [ "$new_id" != "$old_id" ] &&
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/")" != 000 ] && break
  sleep 0.2
done
[ -n "$new_id" ] && [ "$new_id" != "$old_id" ] || fail "no new container web"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/")" != 000 ] || fail "the port does not answer"
[ "$(podman exec web cat /data/mark)" = kept ] || fail "the volume's data is not there"
[ "$(json 'd["desired_state"], d["origin"]["type"]' <"$root/stacks/web/state.json")" = "running adopted" ] ||
  fail "state: $(cat "$root/stacks/web/state.json")"

# The project is imported in place: same containers, still running, no longer listed.
out=$(post '{"container":"project:shop","replace":true}')
[ "$(tail -n1 <<<"$out")" = 400 ] || fail "project with replace: $out"
out=$(post '{"container":"project:shop"}')
[ "$(tail -n1 <<<"$out")" = 200 ] || fail "import shop: $out"
[ -f "$root/stacks/shop/compose.yaml" ] || fail "no stack shop"
[ "$(podman ps -q --no-trunc --filter label=io.podman.compose.project=shop | sort)" = "$shop_ids" ] ||
  fail "the project's containers changed"
listed=$(api http://localhost/api/adopt | json '[e["name"] for e in d]')
[ "$listed" = "['keeper']" ] || fail "still listed: $listed"
state=$(api http://localhost/api/stacks | json '[(s["name"], s["status"]["state"]) for s in d]')
[ "$state" = "[('shop', 'running'), ('web', 'running')]" ] || fail "stacks: $state"
echo "adopt e2e: ok"
